// Run with --no-window: the browser never gives the instance a window (QtWebKit's Qt 5 port).
// The ready step ran at creation all the same; the instance asked for a window over XEmbed.
assert.equal(plugin.events(), "ready");
assert.ok(plugin.createdAfterReady, "the scripting object was first asked for after the ready step");
assert.equal(host.windowless(), false, "it did not ask to be windowless");
assert.ok(host.needsXEmbed(), "NPPVpluginNeedsXEmbed");
assert.equal(host.mouse("down", 1, 1), false, "no window, no mouse events");
// A later element gets its instance the same way.
assert.ok(host.embed("later"));
assert.equal(later.events(), "ready");
