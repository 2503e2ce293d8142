// Run by the test build inside the product page (after kit.js and the case's settings,
// `window.hostFolders` = {line, moves}) for tests/launcher/host_folders.sh: writes a line into
// the transcripts folder, then moves the folder to each of `moves` in turn, as the settings page
// does, and writes a line after each; reports the folder at the start and each answer or failure
// text.
(() => {
  const { call, report } = window.probeKit;
  const { line, moves } = window.hostFolders;
  const outcome = (answer) => answer.then(
    (value) => ({ value }),
    (e) => ({ failed: e instanceof Error ? e.message : String(e) }),
  );
  report('host_folders', async () => {
    const start = await call('get_storage_info');
    const lines = [await outcome(call('test_append_line', { text: `${line}, at the start` }))];
    const moved = [];
    for (const dir of moves) {
      moved.push(await outcome(call('move_storage_dir', { dir })));
      lines.push(await outcome(call('test_append_line', { text: `${line}, after the move to ${dir}` })));
    }
    return { start, lines, moved };
  });
})();
