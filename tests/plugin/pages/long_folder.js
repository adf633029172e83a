// The plug-in's folder lies deeper than 260 characters: no path limit applies.
assert.ok(TEST.pluginDir.length > 260, "the folder path is long");
assert.equal(plugin.GetCurrentDir(), TEST.pluginDir);
assert.equal(plugin.create(), 0, "zyb.cfg and logs resolve in the long folder");
assert.equal(plugin.get_list_info_size(), 2, "the configuration read is the folder's own");
