// The command library: options helper and plugin registry.
