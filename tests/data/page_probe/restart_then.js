// Run by the test build inside the product page after host_folders.js for
// tests/launcher/folders_elsewhere.sh: with `window.restartOnFile` (the case's settings) it waits
// for that file among the reports and restarts the program as the update notice does; the next
// image runs the case's settings the test has written meanwhile.
(() => {
  const { call } = window.probeKit;
  const file = window.restartOnFile;
  if (!file) return;
  call('test_wait_file', { name: file }).then(() => call('plugin:process|restart', {}));
})();
