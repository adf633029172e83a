// The scripting object's frame: version, get_last_error, GetCurrentDir, the -7 answer of every
// other member before `create`, and `create` itself (twice).

// Every member that waits for `create`, with arguments that would otherwise work.
function membersBeforeCreate(o) {
  return [
    { name: "get_list_info_size", call: function () { return plugin.get_list_info_size(); } },
    { name: "get_list_info", call: function () { return plugin.get_list_info(0, o); } },
    { name: "get_list_keys_size", call: function () { return plugin.get_list_keys_size(TEST.scope, TEST.pin); } },
    { name: "get_list_keys", call: function () { return plugin.get_list_keys(0, o); } },
    { name: "get_list_certs_size", call: function () { return plugin.get_list_certs_size(TEST.scope); } },
    { name: "get_list_certs", call: function () { return plugin.get_list_certs(0, o); } },
    { name: "sign", call: function () { return plugin.sign(TEST.signer, TEST.pin, { data: "x" }, 1, 0, 1, 3, o); } },
    { name: "verify", call: function () { return plugin.verify(TEST.scope, { sign_base64: "AA==" }, 3, { data: "x" }, 1, 0); } },
    { name: "hash", call: function () { return plugin.hash(TEST.scope, { data: "abc" }, 1, 1, o); } },
    { name: "p11_init", call: function () { return plugin.p11_init(TEST.emptyScope, "label", TEST.pin, TEST.soPin); } },
    { name: "p11_pin_change", call: function () { return plugin.p11_pin_change(TEST.scope, 0, TEST.pin, "11112222"); } },
    { name: "p11_pin_unlock", call: function () { return plugin.p11_pin_unlock(TEST.scope, TEST.soPin); } },
    { name: "key_gen", call: function () { return plugin.key_gen(TEST.emptyScope + "/new", TEST.pin); } },
    { name: "p11_key_rename", call: function () { return plugin.p11_key_rename(TEST.bare, "renamed", TEST.pin); } },
    { name: "key_delete", call: function () { return plugin.key_delete(TEST.bare, TEST.pin); } },
    { name: "req_gen", call: function () {
      return plugin.req_gen(TEST.signer, TEST.pin, { oids_count: 1, oid_1: "2.5.4.3", oid_type_1: 12, value_1: "x" }, "", "", "", 1, o);
    } },
    { name: "load_x509_from_container", call: function () { return plugin.load_x509_from_container(TEST.signer); } },
    { name: "load_x509_from_data", call: function () { return plugin.load_x509_from_data({ cert: "x" }, 0); } },
    { name: "load_x509_from_file", call: function () { return plugin.load_x509_from_file(TEST.signerCertFile, 3); } },
    { name: "set_x509", call: function () { return plugin.set_x509(TEST.scope, TEST.pin, 1); } },
    { name: "info_x509", call: function () { return plugin.info_x509(1, 5, o); } },
    { name: "free_x509", call: function () { return plugin.free_x509(1); } },
    { name: "encrypt", call: function () { return plugin.encrypt(TEST.signer, TEST.pin, 1, { data_base64: "AA==" }, o, o); } },
    { name: "decrypt", call: function () {
      return plugin.decrypt(TEST.signer, TEST.pin, 1, { enc_data_base64: "AA==" }, { enc_key_base64: "AAAA" }, o);
    } },
    { name: "send_apdu", call: function () { return plugin.send_apdu("Reader 00 00", { apdu_string: "00A40400" }, o); } },
    { name: "build_message_to_visualize", call: function () {
      return plugin.build_message_to_visualize(0, { string1: "x" }, { data: "x" }, 1, 1, o);
    } },
    { name: "get_guid", call: function () { return plugin.get_guid("", o); } }
  ];
}

assert.equal(plugin.version, "2.0.6.0");
assert.equal(plugin.get_last_error(), 0, "the last error starts at 0");
assert.equal(plugin.GetCurrentDir(), TEST.pluginDir, "the ready step moved into the plug-in's folder");

var untouched = {};
eachCase(membersBeforeCreate(untouched), function (c) {
  assert.equal(c.call(), -7, c.name);
  assert.equal(plugin.get_last_error(), 0, "last error unchanged");
});
assert.equal(assert.keys(untouched), "", "nothing written before create");

// version is read-only: an assignment is no error and changes nothing.
plugin.version = "9.9.9.9";
assert.equal(plugin.version, "2.0.6.0");

assert.equal(plugin.create(), 0);
assert.equal(plugin.get_last_error(), 0);
assert.equal(plugin.create(), 0, "a second create");
assert.equal(plugin.version, "2.0.6.0");
assert.equal(plugin.GetCurrentDir(), TEST.pluginDir);

// A new object starts with empty lists and an empty certificate table.
eachCase([
  { name: "info", call: function (o) { return plugin.get_list_info(0, o); } },
  { name: "keys", call: function (o) { return plugin.get_list_keys(0, o); } },
  { name: "certs", call: function (o) { return plugin.get_list_certs(0, o); } }
], function (c) {
  var o = {};
  assert.equal(c.call(o), -1);
  assert.equal(plugin.get_last_error(), 5);
  assert.equal(assert.keys(o), "");
});
eachCase([1, 0, 1024], function (handle) {
  assert.equal(plugin.verify(TEST.scope, { sign_base64: "AAAA" }, 1, { data: "x" }, 1, handle), -1);
  assert.equal(plugin.get_last_error(), 9, "handle " + handle + " names no certificate");
});

// The scripting object answers its 30 methods and its property.
eachCase(["create", "get_guid", "get_list_info_size", "get_list_info", "get_list_keys_size", "get_list_keys",
          "get_list_certs_size", "get_list_certs", "p11_init", "p11_pin_change", "p11_pin_unlock", "key_gen",
          "p11_key_rename", "key_delete", "req_gen", "load_x509_from_container", "load_x509_from_data",
          "load_x509_from_file", "set_x509", "info_x509", "free_x509", "encrypt", "decrypt", "sign", "verify", "hash",
          "send_apdu", "build_message_to_visualize", "get_last_error", "GetCurrentDir"], function (name) {
  assert.equal(typeof plugin[name], "function", name);
});
assert.equal(typeof plugin.version, "string");
