// QtWebKit only: the page that navigation.js leaves for, without the plug-in. The teardown of the
// plug-in's instance has not moved the browser; then back to navigation.html.
host.wait();
assert.equal(host.cwd(), TEST.workDir, "the teardown moved the browser");
setTimeout(function () { location.href = "navigation.html"; }, 0);
