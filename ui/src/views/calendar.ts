// The month calendar at the top of the rail: one month, today, the day on view and the days
// that have a transcript; picking a day shows it.
import { button, icon } from '../atoms.ts';
import { html, setHtml, type Html } from '../html.ts';
import { ReactiveElement } from '../reactive_element.ts';
import type { UiStore } from '../stores/ui_store.ts';
import { currentLocale, formatDate, formatMonthTitle, formatWeekdayNarrow, text } from '../texts.ts';
import type { DayKey } from '../types.ts';
import { parseDayKey } from '../util.ts';

type CalendarStore = Pick<UiStore, 'date' | 'today' | 'activeDays' | 'gotoDate'>;

interface WeekInfo {
  firstDay?: number;
}

/** The locale's first day of the week, 0 for Sunday; Monday when the locale does not say. */
export function firstDayOfWeek(locale: string = currentLocale()): number {
  try {
    const loc = new Intl.Locale(locale) as Intl.Locale & { getWeekInfo?: () => WeekInfo; weekInfo?: WeekInfo };
    const info = loc.getWeekInfo?.() ?? loc.weekInfo;
    if (info && typeof info.firstDay === 'number') return info.firstDay % 7;
  } catch {
    // fall through to Monday
  }
  return 1;
}

const pad = (n: number, w = 2) => String(n).padStart(w, '0');

export class Calendar extends ReactiveElement<CalendarStore> {
  #viewYear = 0;
  #viewMonth = 0;
  #firstDay: number | null = null;

  constructor() {
    super();
    this.addEventListener('click', (e) => this.#onClick(e));
  }

  protected observe(): void {
    this.react(
      () => this.store.date,
      (date) => {
        this.#showMonthOf(date);
        this.render();
      },
    );
    this.auto(() => this.render());
  }

  #showMonthOf(date: DayKey): void {
    const key = parseDayKey(date);
    if (!key) return;
    this.#viewYear = key[0];
    this.#viewMonth = key[1] - 1;
  }

  #onClick(e: Event): void {
    if (!this.hasStore) return;
    const target = (e.target as Element).closest<HTMLElement>('[data-act], [data-day]');
    if (!target || !this.contains(target)) return;
    const act = target.dataset.act;
    if (act === 'prev' || act === 'next') {
      const m = this.#viewMonth + (act === 'prev' ? -1 : 1);
      this.#viewYear += Math.floor(m / 12);
      this.#viewMonth = (m + 12) % 12;
      this.render();
    } else if (act === 'today') {
      this.#pick(this.store.today);
    } else if (target.dataset.day && !(target as HTMLButtonElement).disabled) {
      this.#pick(target.dataset.day);
    }
  }

  #pick(day: DayKey): void {
    if (day === this.store.date) {
      this.#showMonthOf(day);
      this.render();
      return;
    }
    this.store.gotoDate(day);
  }

  #weekdays(first: number): Html[] {
    const names: string[] = [];
    for (let i = 0; i < 7; i++) names.push(formatWeekdayNarrow(new Date(Date.UTC(2023, 0, 1 + i)), 'UTC'));
    const rotated = [...names.slice(first), ...names.slice(0, first)];
    return rotated.map((n) => html`<span>${n}</span>`);
  }

  render(): void {
    if (!this.hasStore) return;
    const { date, today } = this.store;
    const active = new Set(this.store.activeDays);
    this.#firstDay ??= firstDayOfWeek();
    const y = this.#viewYear;
    const m = this.#viewMonth;
    const blanks = (new Date(Date.UTC(y, m, 1)).getUTCDay() - this.#firstDay + 7) % 7;
    const days = new Date(Date.UTC(y, m + 1, 0)).getUTCDate();

    const cells: Html[] = [];
    for (let i = 0; i < blanks; i++) cells.push(html`<span class="nb-cal-pad"></span>`);
    for (let d = 1; d <= days; d++) {
      const key = `${pad(y, 4)}-${pad(m + 1)}-${pad(d)}`;
      const future = key > today;
      const data = active.has(key);
      const isToday = key === today;
      const classes = ['nb-cal-day', key === date && 'is-selected', isToday && 'is-today', future && 'is-future', data && 'has-data']
        .filter(Boolean)
        .join(' ');
      const off = future || (!data && !isToday);
      const name = formatDate(new Date(Date.UTC(y, m, d)), { dateStyle: 'full', timeZone: 'UTC' });
      cells.push(html`<button type="button" class="${classes}" data-day="${key}" aria-label="${name}"${off && html` disabled`}>${d}</button>`);
    }

    const prev = text('calendar.prevMonth');
    const next = text('calendar.nextMonth');
    const todayButton = button({
      label: text('calendar.today'),
      variant: 'ghost',
      size: 'sm',
      classes: 'nb-cal-today',
      attrs: { type: 'button', 'data-act': 'today' },
      prefixHtml: icon('calendar', { classes: 'nb-btn-ico' }),
    });
    setHtml(
      this,
      html`<div class="nb-cal-head">
        <div class="nb-cal-month">
          <span class="nb-cal-title">${formatMonthTitle(new Date(Date.UTC(y, m, 1)), 'UTC')}</span>
          <button type="button" class="nb-cal-nav" data-act="prev" title="${prev}" aria-label="${prev}">${icon('chevron-left')}</button>
          <button type="button" class="nb-cal-nav" data-act="next" title="${next}" aria-label="${next}">${icon('chevron-right')}</button>
        </div>
        ${todayButton}
      </div>
      <div class="nb-cal-wd">${this.#weekdays(this.#firstDay)}</div>
      <div class="nb-cal-grid">${cells}</div>`,
    );
  }
}

if (!customElements.get('nb-calendar')) customElements.define('nb-calendar', Calendar);
