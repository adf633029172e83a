// Run with --href "https://bank.example/sign?doc=7" --param mode=Ж --param empty=
// What the plug-in learns of the browser and the page.

assert.equal(plugin.pageLocation(), "https://bank.example/sign?doc=7", "href of the page");
window.location.href = "https://bank.example/other";
assert.equal(plugin.pageLocation(), "https://bank.example/other", "read when asked");
// The page cannot show the plug-in another origin: location is the browser's.
assert.throws(function () { window.location.href = "https://other.example/sign"; }, "does not navigate");
assert.throws(function () { location.href = "https://bank.example.other.example/"; }, "does not navigate");
try { Object.defineProperty(location, "href", { get: function () { return "https://other.example/"; } }); } catch (e) {}
try { Object.defineProperty(window, "location", { value: { href: "https://other.example/" } }); } catch (e) {}
try { window.location = { href: "https://other.example/" }; } catch (e) {}
assert.equal(plugin.pageLocation(), "https://bank.example/other", "the page's own origin only");
assert.equal(plugin.userAgent(), navigator.userAgent);
assert.equal(plugin.platform(), "Linux/NPAPI");
assert.ok(/\/kit_testplugin\.so$/.test(plugin.modulePath()), "module path " + plugin.modulePath());

// Parameters of the embedding element.
assert.equal(plugin.param("mode"), "Ж");
assert.equal(plugin.param("empty"), "");
assert.equal(plugin.param("id"), "plugin");
assert.equal(plugin.param("type"), "application/x-zybkit-test");
assert.equal(plugin.param("absent"), undefined);

// Names from the plug-in's hooks; the NPAPI description query asks for the empty type.
assert.equal(host.pluginName, "KitTestPlugin");
assert.equal(host.pluginDescription, "");
assert.equal(host.mimeDescription, "application/x-zybkit-test::Plug-in kit test;");
assert.equal(host.mimeType, "application/x-zybkit-test");

// Without "onload" the scripting object is made on the browser's first request, after ready.
assert.equal(plugin.createdAfterReady, true);
assert.ok(!host.windowless(), "windowed by default");

// Window events reach the event map; only presses are consumed.
assert.equal(host.mouse("down", 10, 20, 1), true);
assert.equal(host.mouse("up", 10, 20, 3), false);
assert.equal(host.mouse("move", 5, 6), false);
assert.equal(plugin.events(), "ready,attached,down 10 20 left,up 10 20 right,move 5 6");
