// Run by the test build inside the product page (after kit.js and the case's settings,
// `window.hostFolders` = {line, moves, waitFor}) for tests/launcher/host_folders.sh: writes a line
// into the transcripts folder, then (with `waitFor`, once it has reported "host_folders-waiting"
// and the test has made the file `waitFor` among the reports) moves the folder to each of `moves`
// in turn, as the settings page does, and writes a line after each; reports the folder at the
// start and each answer or failure text.
(() => {
  const { call, report } = window.probeKit;
  const { line, moves, waitFor } = window.hostFolders;
  const outcome = (answer) => answer.then(
    (value) => ({ value }),
    (e) => ({ failed: e instanceof Error ? e.message : String(e) }),
  );
  report('host_folders', async () => {
    const start = await call('get_storage_info');
    const lines = [await outcome(call('test_append_line', { text: `${line}, at the start` }))];
    if (waitFor) {
      await call('test_report', { name: 'host_folders-waiting', results: {} });
      await call('test_wait_file', { name: waitFor });
    }
    const moved = [];
    for (const dir of moves) {
      moved.push(await outcome(call('move_storage_dir', { dir })));
      lines.push(await outcome(call('test_append_line', { text: `${line}, after the move to ${dir}` })));
    }
    return { start, lines, moved };
  });
})();
