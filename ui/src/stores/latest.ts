// Orders replies that overlap: a store starts each request with `begin` and applies its reply
// only while the returned check still holds, that is while no newer request began and no newer
// state was put in place (`supersede`) in the meantime. So a slow reply never overwrites what a
// later reply or event already brought.
export class Latest {
  #seq = 0;

  /** Starts a request; the function tells whether it is still the newest. */
  begin(): () => boolean {
    const mine = ++this.#seq;
    return () => mine === this.#seq;
  }

  /** Newer state arrived by other means: every request in flight is stale now. */
  supersede(): void {
    this.#seq++;
  }
}
