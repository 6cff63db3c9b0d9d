/*
 * Pairs the URL as given with the checked form from checkUrl.
 */
#include "platform/http.hpp"

namespace quillane {

HttpRequest parseRequest(std::string_view url) {
  CheckedUrl checked = checkUrl(url);
  return HttpRequest{std::string(url), std::move(checked.url), {}};
}

}  // namespace quillane
