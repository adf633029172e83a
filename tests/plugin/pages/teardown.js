// The ready step runs when the instance is made, whether or not a window ever comes; the
// teardown (QtWebKit's: an empty window of type 0, then NPP_Destroy) moves nothing; the next
// element starts like the first. zybhost only (host.destroyPlugin, host.embed).
assert.equal(host.windowless(), false, "the plug-in asked for a window");
assert.ok(host.needsXEmbed(), "over XEmbed");
assert.equal(host.cwd(), TEST.pluginDir, "the ready step moved the browser into the plug-in's folder");
assert.equal(plugin.create(), 0);
assert.equal(plugin.get_list_info_size(), 2, "zyb.cfg of the plug-in's folder");

assert.ok(host.chdir(TEST.workDir));
host.destroyPlugin();
assert.equal(host.cwd(), TEST.workDir, "the teardown's empty window moved the browser");

assert.ok(host.embed("next"));
assert.equal(host.cwd(), TEST.pluginDir);
assert.equal(next.get_list_info_size(), -7);
assert.equal(next.create(), 0);
assert.equal(next.get_list_info_size(), 2);
