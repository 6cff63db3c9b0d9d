#pragma once
// A real HTTP proxy (Debian's tinyproxy) started by a test on 127.0.0.1, so
// proxying, CONNECT tunnels and the proxy variables are tested end to end.

#include <string>

namespace quillane::test {

class TinyProxy {
public:
  /// True when the tinyproxy program can be found; a test skips otherwise.
  static bool available();

  /// Starts tinyproxy in the foreground on a free loopback port with its own
  /// configuration in a fresh temporary directory; returns once it accepts
  /// connections. Raises std::runtime_error when it does not start.
  TinyProxy();
  /// Ends the proxy (the child this object started) and removes its files.
  ~TinyProxy();
  TinyProxy(const TinyProxy&) = delete;
  TinyProxy& operator=(const TinyProxy&) = delete;

  int port() const { return port_; }
  /// "http://127.0.0.1:PORT".
  std::string url() const;
  /// What the proxy has logged so far (one line per connection and request).
  std::string log() const;

private:
  bool start();
  int port_ = 0;
  int pid_ = -1;
  std::string dir_;
};

}  // namespace quillane::test
