// The installed plug-in folder, with its own zyb.cfg: the plug-in runs from there.
assert.equal(plugin.version, "2.0.6.0");
assert.equal(plugin.GetCurrentDir(), TEST.pluginDir);
assert.equal(plugin.create(), 0);
assert.equal(plugin.get_last_error(), 0);
