// Run with --embed plugin --embed second: two elements of the plug-in's type on one page, two
// instances with their own scripting objects, windows and events.
assert.notEqual(plugin, second);
assert.equal(document.getElementById("second"), second);
assert.equal(plugin.answer(), 42);
assert.equal(second.answer(), 42);
plugin.counter = 5;
assert.equal(second.counter, 0, "state of its own");
eachCase([{ id: "plugin", obj: plugin }, { id: "second", obj: second }], function (c) {
  assert.equal(c.obj.events(), "ready,attached", c.id);
  assert.equal(c.obj.param("id"), c.id);
});
assert.equal(host.mouse("down", 1, 2, 1, "second"), true);
assert.equal(second.events(), "ready,attached,down 1 2 left");
assert.equal(plugin.events(), "ready,attached", "the other window saw nothing");

// One goes; the other and the page objects it was given stay.
var page = { data: "kept" };
assert.equal(plugin.readText(page, "data"), 4);
host.destroyPlugin("second");
assert.ok(!host.instanceAlive("second"));
assert.ok(host.instanceAlive("plugin"));
assert.throws(function () { second.answer(); }, "no longer valid");
assert.equal(plugin.answer(), 42);
assert.equal(plugin.readText(page, "data"), 4);
assert.equal(plugin.counter, 5);
