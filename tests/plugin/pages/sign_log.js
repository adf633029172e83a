// Signing calls whose log lines the test checks: a success, page text that looks like a format
// with a PIN that must not be logged, and a refused input type.
assert.equal(plugin.create(), 0);
var out = {};
assert.equal(plugin.sign(TEST.signer, TEST.pin, { data: "log me" }, 1, 0, 1, 4, out), 0);
// Signatures in the log: an attached CMS carries the message, so only its length is logged; a
// detached one its length and first characters. The test looks for both texts in the log.
var attached = {};
assert.equal(plugin.sign(TEST.signer, TEST.pin, { data: "attached message text" }, 1, 0, 1, 3, attached), 0);
print("ATTACHED " + attached.sign_base64);
print("DETACHED " + out.sign_base64);

assert.equal(plugin.sign("soft/%s%n%x/signer", "wrong-pin-0000", { data: "%n%n%s" }, 1, 0, 1, 4, {}), -1);
assert.equal(plugin.sign(TEST.signer, TEST.pin, { data: "x" }, 3, 0, 1, 1, {}), -1);
assert.equal(plugin.get_last_error(), 17);

// verify writes its start banner, its parameters and its success line, but no end banner; with
// an empty input only the start banner and the message line.
assert.equal(plugin.verify(TEST.scope, out, 4, { data: "log me" }, 1, 0), 0);
assert.equal(plugin.verify(TEST.scope, out, 4, { data: "" }, 1, 0), -1);
