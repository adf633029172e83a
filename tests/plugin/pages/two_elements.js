// Two elements of the plug-in's type on one page ("plugin" and "second"): two instances with
// their own scripting objects, each opened by its own `create`, with lists, handles and last
// errors of its own; the core library's state is shared.
assert.ok(plugin !== second);
assert.equal(plugin.get_list_info_size(), -7);
assert.equal(second.get_list_info_size(), -7);
assert.equal(plugin.create(), 0);
assert.equal(second.get_list_info_size(), -7, "the other is not created yet");
assert.equal(second.create(), 0);

assert.equal(second.get_list_keys_size(TEST.scope, TEST.pin), 2);
assert.equal(plugin.get_list_keys(0, {}), -1, "the first has no key list of its own");
assert.equal(plugin.get_last_error(), 5);
assert.equal(second.get_last_error(), 0, "last errors are per object");
var key = {};
assert.equal(second.get_list_keys(0, key), 0);
assert.ok(key.id === "signer" || key.id === "bare");

// Each signs; each verifies the other's signature.
var signatures = [{}, {}];
assert.equal(plugin.sign(TEST.signer, TEST.pin, { data: TEST.text }, 1, 0, 1, 4, signatures[0]), 0);
assert.equal(second.sign(TEST.signer, TEST.pin, { data: TEST.text }, 1, 0, 1, 3, signatures[1]), 0);
assert.equal(second.verify(TEST.scope, signatures[0], 4, { data: TEST.text }, 1, 0), 0);
assert.equal(plugin.verify(TEST.scope, signatures[1], 3, { data: TEST.text }, 1, 0), 0);
assert.equal(plugin.GetCurrentDir(), TEST.pluginDir);
assert.equal(second.GetCurrentDir(), TEST.pluginDir);
