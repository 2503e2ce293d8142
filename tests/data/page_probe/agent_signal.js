// Run by the test build inside the product page, in the real web view (after kit.js), with
// agents configured whose ids start with "hang-": starts a session of each on the day's span
// through the bridge, in the last folder used, and reports the sessions' ids as the report
// "agents" {name: "agents", results}. The test then ends the program with a signal.
(() => {
  const { errors, call, report } = window.probeKit;
  report('agents', async () => {
    const config = await call('get_config');
    const spans = await call('list_spans');
    const sessions = [];
    for (const agent of config.agents.filter((a) => a.id.startsWith('hang-'))) {
      sessions.push(
        await call('agent_start', {
          spanId: spans[0].id,
          name: agent.name,
          agentId: agent.id,
          cwd: config.last_cwd,
          prompt: 'go',
          templateId: null,
        }),
      );
    }
    return { sessions, errors };
  });
})();
