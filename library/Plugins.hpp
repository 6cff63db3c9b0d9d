#pragma once
// The plugin registry: member commands of the family installed as separate
// programs on PATH, named by a common prefix, "-" and the member's name.
// A host finds them with `findPlugins`, lists and looks them up, and runs
// one with `callPlugin`. The registry keeps no paths: a member is searched
// on PATH again each time it is started.

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/failure.hpp"
#include "platform/process.hpp"

namespace quillane {

/// One member program. Texts are UTF-8. Treated as an immutable value.
struct Plugin {
  /// The name prefix under which the program was found.
  std::string _pluginPrefix;
  /// The program's file name without the prefix and the "-" after it; may
  /// be empty.
  std::string _pluginName;
  /// The one line the program printed for "--summary", without its line
  /// end; may be empty.
  std::string _pluginSummary;

  /// Field accessors, for host commands of the family that read a plugin
  /// without its record syntax; the setup tool reads no plugin.
  const std::string& pluginPrefix() const { return _pluginPrefix; }
  const std::string& pluginName() const { return _pluginName; }
  const std::string& pluginSummary() const { return _pluginSummary; }

  bool operator==(const Plugin&) const = default;
};

/// The registry built for one prefix: one entry per member name. Lookups use
/// only the keys; everything else uses the `Plugin`'s own fields.
struct Plugins {
  /// The name prefix the registry was built for.
  std::string _pluginsPrefix;
  /// Member name -> plugin. Its own traversal order is the order of
  /// `listPlugins` and of the rendering.
  std::unordered_map<std::string, Plugin> _pluginsMap;

  bool operator==(const Plugins&) const = default;
};

/// The registry's failures. Exactly two kinds exist, `PluginNotFound` and
/// `PluginExitFailure`; nothing else can derive from this type, so a
/// handler for it catches those two and nothing more.
class PluginException : public Failure {
public:
  /// The rendering at a context precedence: enclosed in parentheses when
  /// `precedence` is 11 or more (as an argument of a constructor).
  virtual std::string renderAt(int precedence) const = 0;
  /// The plain form: the rendering at precedence 0.
  std::string render() const override { return renderAt(0); }

private:
  PluginException() = default;
  PluginException(const PluginException&) = default;
  friend class PluginNotFound;
  friend class PluginExitFailure;
};

/// A member was asked for by a name the registry does not hold.
class PluginNotFound final : public PluginException {
public:
  PluginNotFound(Plugins plugins, std::string name)
      : plugins_(std::move(plugins)), name_(std::move(name)) {}
  /// The registry searched.
  const Plugins& plugins() const { return plugins_; }
  /// The name as asked for.
  const std::string& name() const { return name_; }
  /// "PluginNotFound ", the registry at precedence 11, a blank, the quoted
  /// name.
  std::string renderAt(int precedence) const override;

private:
  Plugins plugins_;
  std::string name_;
};

/// A member ended with a status other than 0, or by a signal.
class PluginExitFailure final : public PluginException {
public:
  PluginExitFailure(Plugin plugin, std::int64_t exitCode)
      : plugin_(std::move(plugin)), exitCode_(exitCode) {}
  /// The member that was run.
  const Plugin& plugin() const { return plugin_; }
  /// Its exit status; the negated signal number for an end by a signal.
  std::int64_t exitCode() const { return exitCode_; }
  /// "PluginExitFailure ", the plugin at precedence 11, a blank, the code
  /// (a negative code in parentheses).
  std::string renderAt(int precedence) const override;

private:
  Plugin plugin_;
  std::int64_t exitCode_;
};

/// "Plugin {_pluginPrefix = ..., _pluginName = ..., _pluginSummary = ...}"
/// with quoted fields; in parentheses at precedence 11 or more.
std::string renderPlugin(const Plugin& plugin, int precedence = 0);
/// "Plugins {_pluginsPrefix = ..., _pluginsMap = fromList [...]}"; the map's
/// entries as ("key",Plugin {...}) in the map's traversal order, the order
/// of `listPlugins`; in parentheses at precedence 11 or more.
std::string renderPlugins(const Plugins& plugins, int precedence = 0);
/// "[", each plugin at precedence 0 joined by ",", "]".
std::string renderPluginList(const std::vector<Plugin>& plugins);

/// Every plugin of the registry once, in the map's own traversal order (not
/// sorted, not the order of discovery).
std::vector<Plugin> listPlugins(const Plugins& plugins);

/// The plugin whose key equals `name` character for character; nothing
/// otherwise. Never fails.
std::optional<Plugin> lookupPlugin(const Plugins& plugins, const std::string& name);

/// The member's program name: prefix, "-" and name, unchecked.
std::string pluginProcessName(const Plugin& plugin);

/// The child that runs the member: the program name, in the locale's
/// encoding, searched on PATH, the arguments unchanged, every stream and
/// descriptor inherited, the host's process group, interrupts not
/// delegated. Nothing is started. A name the locale's encoding cannot hold
/// raises the start failure (an `IoFailure` at "exec") here.
ChildSpec pluginProc(const Plugin& plugin, const std::vector<std::string>& args);

/// Runs the member registered under `name` with `args` and waits for it.
/// Raises `PluginNotFound` (nothing started) for an unknown name and
/// `PluginExitFailure` for a non-zero status or an end by a signal; a
/// program that cannot be started or waited for raises the process layer's
/// `IoFailure` unchanged. Raises `Interrupted` as soon as a signal that ends
/// the run reaches the host, without waiting for the member (which shares
/// the terminal and got the same Ctrl-C); nothing is started when one is
/// already pending. Prints nothing of its own.
void callPlugin(const Plugins& plugins, const std::string& name,
                const std::vector<std::string>& args);

/// Scans the directories on PATH, in order, for executables named `prefix`,
/// "-" and a member name, runs each new name once with "--summary" and
/// registers those that exit 0 having printed exactly one line.
/// Silently skips fields that are not directories, entries failing the name,
/// file or execute test, names already found, and rejected probes.
/// Raises `IoFailure` when PATH is unset ("PATH: getEnv: does not exist (no
/// environment variable)"), when an existing directory cannot be listed
/// (location "getDirectoryContents"), when the execute test fails other than
/// by a refusal (location "fileAccess"), when a probe cannot be started or
/// waited for, and when the output of a probe that exited 0 is not valid in
/// the locale's encoding. File names and probe output are decoded in the
/// locale's encoding (each undecodable byte of a name becomes U+FFFD).
/// Raises `Interrupted` as soon as a signal that ends the run arrives, also
/// while a probe runs (the probe is left to itself); no probe starts after
/// it. Probes run before a failure have run; nothing is undone.
Plugins findPlugins(const std::string& prefix);

}  // namespace quillane
