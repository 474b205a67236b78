import { describe, expect, test } from 'vitest';
import { checkPage } from '../contract/page_contract.js';

// The check itself, on small pages of its own: each fault it must catch, and a page that
// keeps to the contract. The real page is checked against the launcher's own table by the
// launcher's tests (PageOperations in desktop_test), which write that table out.
const contract = {
  operations: [
    { name: 'GetState', arity: 0, extra: false },
    { name: 'SaveNetwork', arity: 2, extra: false },
    { name: 'GetDetails', arity: 0, extra: true },
  ],
  stateKeys: ['busy', 'error'],
  detailsKeys: ['freeBytes'],
};

const backend = `
export function defaultState() { return { busy: '', error: '' }; }
export function previewState() { return { ...defaultState(), error: 'x' }; }
export const operations = ['GetState', 'SaveNetwork'];
`;
const component = `
<script>
  let { page, s } = $props();
</script>
<p>{s.error}</p>
<button onclick={() => page.act('SaveNetwork', 'lan', '')}>Speichern</button>
`;
const page = `
export class Page {
  #api;
  async refresh() {
    const snapshot = await this.#api.GetState();
    if (typeof this.#api.GetDetails === 'function') this.details = await this.#api.GetDetails();
    return snapshot.busy + this.details?.freeBytes;
  }
}
`;

function check(replace = {}) {
  const files = { 'lib/backend.js': backend, 'components/Panel.svelte': component, 'lib/page.svelte.js': page, ...replace };
  return checkPage(contract, Object.entries(files).map(([path, text]) => ({ path, text })));
}

describe('the check of the page against the launcher', () => {
  test('passes a page that keeps to the contract and says what it looked at', () => {
    const { problems, counts } = check();
    expect(problems).toEqual([]);
    expect(counts).toEqual({ files: 3, operations: 4, stateReads: 2, detailsReads: 1 });
  });

  const faults = [
    {
      name: 'an operation the launcher does not bind',
      file: 'components/Panel.svelte',
      text: component.replace("page.act('SaveNetwork', 'lan', '')", "page.act('Quit')"),
      problem: 'components/Panel.svelte:6: Quit ist keine Operation des Launchers',
    },
    {
      name: 'too few arguments',
      file: 'components/Panel.svelte',
      text: component.replace("'lan', ''", "'lan'"),
      problem: 'components/Panel.svelte:6: SaveNetwork erwartet 2 Argument(e), die Seite übergibt 1',
    },
    {
      name: 'arguments in a direct call',
      file: 'lib/page.svelte.js',
      text: page.replace('this.#api.GetState()', 'this.#api.GetState(1)'),
      problem: 'lib/page.svelte.js:5: GetState erwartet 0 Argument(e), die Seite übergibt 1',
    },
    {
      name: 'arguments that cannot be counted',
      file: 'lib/page.svelte.js',
      text: page.replace('this.#api.GetState()', 'this.#api.GetState(...args)'),
      problem: 'lib/page.svelte.js:5: GetState mit ausgebreiteten Argumenten, deren Zahl nicht feststeht',
    },
    {
      name: 'a name that is not a literal',
      file: 'components/Panel.svelte',
      text: component.replace("page.act('SaveNetwork', 'lan', '')", 'page.act(which)'),
      problem: 'components/Panel.svelte:6: act ohne den Namen der Operation als festen Text',
    },
    {
      name: 'an operation only looked for',
      file: 'lib/page.svelte.js',
      text: page.replace("typeof this.#api.GetDetails === 'function'", "typeof this.#api.GetFigures === 'function'"),
      problem: 'lib/page.svelte.js:6: GetFigures ist keine Operation des Launchers',
    },
    {
      name: 'a state key in the markup',
      file: 'components/Panel.svelte',
      text: component.replace('{s.error}', '{s.errors}'),
      problem: 'components/Panel.svelte:5: errors ist kein Schlüssel des Zustands',
    },
    {
      name: 'a state key in a script',
      file: 'lib/page.svelte.js',
      text: page.replace('snapshot.busy', 'snapshot.idle'),
      problem: 'lib/page.svelte.js:7: idle ist kein Schlüssel des Zustands',
    },
    {
      name: 'a key of the details',
      file: 'lib/page.svelte.js',
      text: page.replace('details?.freeBytes', 'details?.free'),
      problem: 'lib/page.svelte.js:7: free ist kein Schlüssel der Details',
    },
    {
      name: 'a state key the first snapshot lacks',
      file: 'lib/backend.js',
      text: backend.replace("busy: '', error: ''", "busy: ''"),
      problem: 'lib/backend.js:2: defaultState fehlt error',
    },
    {
      name: 'the first snapshot in another order',
      file: 'lib/backend.js',
      text: backend.replace("busy: '', error: ''", "error: '', busy: ''"),
      problem: 'lib/backend.js:2: defaultState ordnet die Schlüssel anders als der Launcher',
    },
    {
      name: 'a preview key the launcher does not send',
      file: 'lib/backend.js',
      text: backend.replace("error: 'x'", "note: 'x'"),
      problem: 'lib/backend.js:3: previewState: note ist kein Schlüssel des Zustands',
    },
    {
      name: 'a preview that binds more than the original operations',
      file: 'lib/backend.js',
      text: backend.replace("'SaveNetwork']", "'SaveNetwork', 'GetDetails']"),
      problem: 'lib/backend.js: operations nennt GetState, SaveNetwork, GetDetails; der Launcher bindet GetState, SaveNetwork',
    },
  ];
  test.each(faults)('finds $name', ({ file, text, problem }) => {
    expect(check({ [file]: text }).problems).toEqual([problem]);
  });
});
