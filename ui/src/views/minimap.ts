// The minimap: the day on view from midnight to midnight on a narrow canvas, on a time scale
// that gives the waking hours most of the height. It draws how much was said in each part of
// the day, the saved spans, the selection, the stretch the transcript shows and the current
// time; pressing or dragging on it scrolls the transcript to that time.
//
// Every part of the drawing is placed by the wall clock of the day (util/clock.ts), as the back
// end counts the lines into the slices: on a daylight-saving day the bars, spans, bands and
// jumps all agree.
import { ReactiveElement } from '../reactive_element.ts';
import type { DayKey, Instant, Span } from '../types.ts';
import { clockHours, clockInstant, dayKey, instantMs, parseDayKey } from '../util.ts';
import { clamp, hourAtFraction, hourFraction } from './minimap_scale.ts';

/** What the shell hands the minimap. */
export interface MinimapSource {
  readonly date: DayKey;
  /** Lines per slice of the day's 24 clock hours (240 slices). */
  readonly minimapBuckets: readonly number[];
  /** Every saved span (all days; those off the day are not drawn). */
  readonly spans: readonly Span[];
  /** The stretch the transcript shows, as fractions of the day's 24 clock hours. */
  readonly viewport: { top: number; bottom: number };
  /** The selection's first and last line starts, or null. */
  readonly selection: { start: Instant; end: Instant } | null;
  jumpTo(instant: Instant): void;
}

const BUCKETS = 240;
const ROWS = 150;
const GUTTER = 24;
const LABEL_HOURS = [3, 6, 9, 12, 15, 18, 21];
const LABEL_COLOUR = '#b8af9d';
const BAR_COLOUR = '#8c8475';
const ACCENT = '#4a9eff';
const VIEWPORT_BAND = '#968a7424';
const SELECTION_BAND = '#4a9eff24';
const LABEL_FONT = "600 9px 'Hanken Grotesk', -apple-system, BlinkMacSystemFont, 'Segoe UI', system-ui, sans-serif";
const MIN_W = 40;
const MIN_H = 100;

function roundRect(ctx: CanvasRenderingContext2D, x: number, y: number, w: number, h: number, r: number): void {
  ctx.beginPath();
  ctx.roundRect(x, y, w, h, r);
  ctx.fill();
}

export class Minimap extends ReactiveElement<MinimapSource> {
  #canvas: HTMLCanvasElement | null = null;
  #width = 88;
  #height = 600;
  /** The pointer that drags on the canvas, or null. */
  #dragging: number | null = null;
  #resize: ResizeObserver | null = null;
  #minute: ReturnType<typeof setTimeout> | undefined;

  connectedCallback(): void {
    if (!this.#canvas) {
      const canvas = document.createElement('canvas');
      canvas.className = 'nb-minimap-canvas';
      canvas.addEventListener('pointerdown', (e) => {
        this.#dragging = e.pointerId;
        canvas.setPointerCapture(e.pointerId);
        this.#jump(e);
      });
      canvas.addEventListener('pointermove', (e) => {
        if (this.#dragging === e.pointerId) this.#jump(e);
      });
      const end = () => {
        this.#dragging = null;
      };
      canvas.addEventListener('pointerup', end);
      canvas.addEventListener('pointercancel', end);
      this.appendChild(canvas);
      this.#canvas = canvas;
    }
    this.#resize = new ResizeObserver((entries) => {
      const box = entries[entries.length - 1].contentRect;
      this.#width = Math.max(MIN_W, box.width);
      this.#height = Math.max(MIN_H, box.height);
      this.draw();
    });
    this.#resize.observe(this);
    this.#everyMinute();
    super.connectedCallback();
  }

  disconnectedCallback(): void {
    this.#resize?.disconnect();
    this.#resize = null;
    clearTimeout(this.#minute);
    super.disconnectedCallback();
  }

  /** Ends a drag under way (the minimap starts to move under the pointer): moves jump no more. */
  endDrag(): void {
    const id = this.#dragging;
    if (id === null) return;
    this.#dragging = null;
    if (this.#canvas?.hasPointerCapture(id)) this.#canvas.releasePointerCapture(id);
  }

  protected observe(): void {
    this.auto(() => this.draw());
  }

  /** Redraws at the start of every minute, so the current-time line never stands still. */
  #everyMinute(): void {
    clearTimeout(this.#minute);
    const now = Date.now();
    this.#minute = setTimeout(() => {
      this.draw();
      this.#everyMinute();
    }, 60_000 - (now % 60_000) + 20);
  }

  #jump(e: PointerEvent): void {
    if (!this.hasStore || !this.#canvas) return;
    const rect = this.#canvas.getBoundingClientRect();
    if (rect.height <= 0) return;
    const hour = hourAtFraction((e.clientY - rect.top) / rect.height);
    const ms = clockInstant(this.store.date, hour);
    if (Number.isNaN(ms)) return;
    this.store.jumpTo(new Date(ms).toISOString());
  }

  /** Draws the whole minimap from the source (an empty day without one). */
  draw(): void {
    const canvas = this.#canvas;
    if (!canvas) return;
    const W = this.#width;
    const H = this.#height;
    const ratio = window.devicePixelRatio || 1;
    const pw = Math.floor(W * ratio);
    const ph = Math.floor(H * ratio);
    if (canvas.width !== pw) canvas.width = pw;
    if (canvas.height !== ph) canvas.height = ph;
    const ctx = canvas.getContext('2d');
    if (!ctx) return;
    ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
    ctx.globalAlpha = 1;
    ctx.clearRect(0, 0, W, H);

    const src = this.hasStore ? this.store : null;
    const date = src?.date ?? dayKey(new Date());
    const buckets = src?.minimapBuckets ?? [];
    const now = new Date();
    const nowHour = date === dayKey(now) ? now.getHours() + now.getMinutes() / 60 : 24;
    const y = (hour: number) => hourFraction(hour) * H;

    this.#drawViewport(ctx, src?.viewport, W, y);
    this.#drawLabels(ctx, y);
    this.#drawRows(ctx, buckets, nowHour, W, H);
    if (parseDayKey(date)) {
      this.#drawSelection(ctx, src?.selection ?? null, date, W, y);
      this.#drawSpans(ctx, src?.spans ?? [], date, y);
    }
    if (nowHour < 24) {
      ctx.fillStyle = ACCENT;
      ctx.globalAlpha = 1;
      const at = y(nowHour);
      ctx.fillRect(28, at - 1, W - 4 - 28, 2);
      ctx.beginPath();
      ctx.arc(25, at, 3, 0, Math.PI * 2);
      ctx.fill();
    }
  }

  #drawViewport(ctx: CanvasRenderingContext2D, vp: { top: number; bottom: number } | undefined, W: number, y: (h: number) => number): void {
    if (!vp || !(vp.bottom > vp.top)) return;
    const top = y(vp.top * 24);
    const bottom = y(vp.bottom * 24);
    ctx.fillStyle = VIEWPORT_BAND;
    ctx.fillRect(22, top, W - 22, Math.max(10, bottom - top));
  }

  #drawLabels(ctx: CanvasRenderingContext2D, y: (h: number) => number): void {
    ctx.font = LABEL_FONT;
    ctx.fillStyle = LABEL_COLOUR;
    ctx.textBaseline = 'middle';
    for (const h of LABEL_HOURS) ctx.fillText(String(h).padStart(2, '0'), 4, y(h));
  }

  #drawRows(ctx: CanvasRenderingContext2D, buckets: readonly number[], nowHour: number, W: number, H: number): void {
    const axis = GUTTER + (W - GUTTER) / 2;
    const reference = Math.max(1, ...buckets);
    const pitch = H / ROWS;
    const thick = clamp(pitch - 1.2, 1, 2.6);
    ctx.fillStyle = BAR_COLOUR;
    for (let k = 0; k < ROWS; k++) {
      const hour = hourAtFraction((k + 0.5) / ROWS);
      const future = hour > nowHour;
      const bucket = clamp(Math.floor((hour / 24) * BUCKETS), 0, BUCKETS - 1);
      const weight = future ? 0 : (buckets[bucket] ?? 0) / reference;
      const length = future ? 3 : 4 + weight * (W - 36);
      ctx.globalAlpha = future ? 0.16 : 0.26 + 0.6 * weight;
      roundRect(ctx, axis - length / 2, k * pitch + (pitch - thick) / 2, length, thick, 1);
    }
    ctx.globalAlpha = 1;
  }

  #drawSelection(ctx: CanvasRenderingContext2D, sel: { start: Instant; end: Instant } | null, date: DayKey, W: number, y: (h: number) => number): void {
    if (!sel) return;
    const start = clamp(clockHours(instantMs(sel.start), date), 0, 24);
    const end = clamp(clockHours(instantMs(sel.end), date), 0, 24);
    if (!(end > start)) return;
    const top = y(start) - 2;
    const height = Math.max(7, y(end) + 2 - top);
    ctx.fillStyle = SELECTION_BAND;
    roundRect(ctx, 22, top, W - 22, height, 3);
    ctx.fillStyle = ACCENT;
    ctx.fillRect(22, top, 2, height);
  }

  #drawSpans(ctx: CanvasRenderingContext2D, spans: readonly Span[], date: DayKey, y: (h: number) => number): void {
    ctx.fillStyle = ACCENT;
    for (const span of spans) {
      const start = clockHours(instantMs(span.ts_start), date);
      const end = clockHours(instantMs(span.ts_end), date);
      if (Number.isNaN(start) || Number.isNaN(end) || end < 0 || start > 24) continue;
      const top = y(Math.max(0, start));
      roundRect(ctx, 20, top, 3, Math.max(3, y(Math.min(24, end)) - top), 2);
    }
  }
}

if (!customElements.get('nb-minimap')) customElements.define('nb-minimap', Minimap);
