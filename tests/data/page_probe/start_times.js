// Run by the test build inside the product page (after kit.js) for bench/start_catalog.sh: the
// wall-clock times (Date.now()) at which the page first holds the day's spans (its first
// list_spans answered) and first shows the day's lines, looked at on every frame. When the
// probe starts after either happened, that time is the probe's own start (marked "late").
(() => {
  const { report } = window.probeKit;
  report('start_times', async () => {
    const seen = { probe: Date.now(), late: [] };
    await new Promise((done) => {
      const look = () => {
        const store = document.querySelector('nb-app')?.store;
        const now = Date.now();
        if (seen.spans === undefined && store?.spans?.spans?.length > 0) seen.spans = now;
        if (seen.drawn === undefined && document.querySelector('.nb-transcript-list')?.children.length > 0) seen.drawn = now;
        if (seen.spans !== undefined && seen.drawn !== undefined) done();
        else requestAnimationFrame(look);
      };
      look();
    });
    for (const key of ['spans', 'drawn']) if (seen[key] === seen.probe) seen.late.push(key);
    return seen;
  });
})();
