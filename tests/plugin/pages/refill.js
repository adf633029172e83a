// Every size call refills its kept list, and the object goes away with all three lists full; the
// test runs this page under valgrind and looks for lost list memory.
assert.equal(plugin.create(), 0);
for (var round = 0; round < 3; round++) {
  assert.equal(plugin.get_list_info_size(), 2);
  assert.equal(plugin.get_list_keys_size(TEST.scope, TEST.pin), 2);
  assert.equal(plugin.get_list_certs_size(TEST.scope), 1);
}
assert.equal(plugin.get_list_keys_size(TEST.scope, "00000000"), -1, "a failed refill");
assert.equal(plugin.get_list_keys_size(TEST.scope, TEST.pin), 2);
var o = {};
assert.equal(plugin.get_list_keys(1, o), 0);
