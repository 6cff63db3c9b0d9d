#include "library/Plugins.hpp"

#include "platform/text.hpp"

namespace quillane {
namespace {

// Entries follow the hash map's iteration order, unsorted, so maps with equal contents may render
// differently. An empty map gives "fromList []".
std::string renderMap(const std::unordered_map<std::string, Plugin>& map) {
  std::string out = "fromList [";
  bool first = true;
  for (const auto& [key, plugin] : map) {
    if (!first) out += ",";
    first = false;
    out += "(" + renderQuoted(key) + "," + renderPlugin(plugin) + ")";
  }
  return out + "]";
}

std::string renderCode(std::int64_t code) {
  const std::string digits = std::to_string(code);
  // A negative code is bracketed to stay a single argument after the record: -2 gives "(-2)", 3
  // gives "3".
  return code < 0 ? "(" + digits + ")" : digits;
}

}  // namespace

std::string renderPlugin(const Plugin& plugin, int precedence) {
  return parenthesisedAt(precedence,
                         "Plugin {_pluginPrefix = " + renderQuoted(plugin._pluginPrefix) +
                             ", _pluginName = " + renderQuoted(plugin._pluginName) +
                             ", _pluginSummary = " + renderQuoted(plugin._pluginSummary) + "}");
}

std::string renderPlugins(const Plugins& plugins, int precedence) {
  return parenthesisedAt(precedence,
                         "Plugins {_pluginsPrefix = " + renderQuoted(plugins._pluginsPrefix) +
                             ", _pluginsMap = " + renderMap(plugins._pluginsMap) + "}");
}

std::string renderPluginList(const std::vector<Plugin>& plugins) {
  std::string out = "[";
  for (size_t i = 0; i < plugins.size(); ++i) {
    if (i > 0) out += ",";
    out += renderPlugin(plugins[i]);
  }
  return out + "]";
}

std::string PluginNotFound::renderAt(int precedence) const {
  return parenthesisedAt(
      precedence,
      "PluginNotFound " + renderPlugins(plugins_, kArgumentPrecedence) + " " + renderQuoted(name_));
}

std::string PluginExitFailure::renderAt(int precedence) const {
  return parenthesisedAt(precedence, "PluginExitFailure " +
                                         renderPlugin(plugin_, kArgumentPrecedence) + " " +
                                         renderCode(exitCode_));
}

}  // namespace quillane
