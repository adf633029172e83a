// Run with --param windowless=true: the kit asks the browser for a windowless instance and runs
// the ready step at once.
assert.ok(host.windowless());
assert.equal(plugin.answer(), 42);
assert.ok(plugin.events().indexOf("ready") >= 0, "ready without a window");
