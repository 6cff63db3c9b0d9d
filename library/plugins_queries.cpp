#include "library/Plugins.hpp"

#include "platform/locale.hpp"

namespace quillane {

std::vector<Plugin> listPlugins(const Plugins& plugins) {
  // Iterating the map itself keeps this order equal to the rendering's.
  std::vector<Plugin> out;
  out.reserve(plugins._pluginsMap.size());
  for (const auto& entry : plugins._pluginsMap) out.push_back(entry.second);
  return out;
}

std::optional<Plugin> lookupPlugin(const Plugins& plugins, const std::string& name) {
  const auto found = plugins._pluginsMap.find(name);
  if (found == plugins._pluginsMap.end()) return std::nullopt;
  return found->second;
}

std::string pluginProcessName(const Plugin& plugin) {
  return plugin._pluginPrefix + "-" + plugin._pluginName;
}

ChildSpec pluginProc(const Plugin& plugin, const std::vector<std::string>& args) {
  ChildSpec spec;
  // The name is searched on PATH as the file system holds names. Written
  // any other way ("?" for what cannot be held) it could start another
  // program.
  const std::string name = pluginProcessName(plugin);
  const std::optional<std::string> program = toLocaleExact(name);
  if (!program) {
    throw IoFailure(IoKind::NoSuchThing, "exec",
                    "the name cannot be written in " + localeEncodingName(), name);
  }
  spec.program = *program;
  spec.args = args;
  // The host keeps its own Ctrl-C handling: the member shares the terminal
  // and the process group, and its death by an interrupt is just a status.
  spec.delegateInterrupts = false;
  spec.captureOutput = false;
  return spec;
}

void callPlugin(const Plugins& plugins, const std::string& name,
                const std::vector<std::string>& args) {
  const std::optional<Plugin> plugin = lookupPlugin(plugins, name);
  if (!plugin) throw PluginNotFound(plugins, name);
  const ChildResult result = runChild(pluginProc(*plugin, args));
  if (result.code != 0) throw PluginExitFailure(*plugin, result.code);
}

}  // namespace quillane
