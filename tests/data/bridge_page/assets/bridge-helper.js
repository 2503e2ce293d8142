// Resolves once the condition holds (checked every 20 ms, at most 5 s).
export function later(condition) {
  return new Promise((resolve) => {
    const started = Date.now();
    const tick = () => (condition() || Date.now() - started > 5000 ? resolve() : setTimeout(tick, 20));
    tick();
  });
}
