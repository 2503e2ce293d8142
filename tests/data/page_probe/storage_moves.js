// Run by the test build inside the product page (after kit.js) for
// tests/shell/storage_move_session_test.cpp: moves the transcripts folder from ~/meetings onto
// the link ~/link, then onto the data folder, then away from it to ~/later, each once the one
// before has answered, reporting each answer or failure text.
(() => {
  const { call, report } = window.probeKit;
  const outcome = (answer) => answer.then(
    (value) => ({ value }),
    (e) => ({ failed: e instanceof Error ? e.message : String(e) }),
  );
  report('storage_moves', async () => {
    const start = await call('get_storage_info');
    const home = start.dir.slice(0, -'/meetings'.length);
    const link = await outcome(call('move_storage_dir', { dir: `${home}/link` }));
    const data = await outcome(call('move_storage_dir', { dir: `${home}/.local/share/com.quendalor.nimbrel` }));
    const away = await outcome(call('move_storage_dir', { dir: `${home}/later` }));
    return { start, link, data, away };
  });
})();
