// A file named "logs" stands where the log directory belongs: `create` cannot make it and fails
// with a script error before it calls the core library; the object stays unopened.
assert.throws(function () { plugin.create(); }, "logs");
assert.equal(plugin.get_last_error(), 0);
assert.equal(plugin.get_list_info_size(), -7);
assert.equal(plugin.GetCurrentDir(), TEST.pluginDir);
