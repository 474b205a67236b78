// The page's side of its contract with the launcher: which operations the page's sources
// reach, with how many arguments, and which keys of the state and of the details they read,
// held against the launcher's table of operations and the keys of its answers.
//
// The page's sources follow a few naming habits, which this check relies on:
// - an operation is reached as a method of the launcher's object, named `api` or `bound`
//   (or `this.#api`): `api.GetState()`; or through the page's one action path,
//   `page.act('Name', ...args)`, always with the name as a literal;
// - a state snapshot is named `s`, `snapshot` or `before`, or read as `page.snapshot`;
// - the details are named `details`, or read as `page.details`.
// The one call by a computed name is act's own; its callers are what is checked.

import { parseAst } from 'vite';
import { parse as parseSvelte } from 'svelte/compiler';

const apiNames = new Set(['api', 'bound']);
const snapshotNames = new Set(['s', 'snapshot', 'before']);

/** The last name of an expression: `a` for `a`, `b` for `a.b` and `this.#b`; null otherwise. */
function lastName(node) {
  if (node.type === 'Identifier') return node.name;
  if (node.type === 'MemberExpression' && !node.computed) return node.property.name;
  return null;
}

function isApi(node) {
  return node.type === 'Identifier' ? apiNames.has(node.name) : lastName(node) === 'api';
}

function isSnapshot(node) {
  return node.type === 'Identifier' ? snapshotNames.has(node.name) : lastName(node) === 'snapshot';
}

function isDetails(node) {
  return lastName(node) === 'details';
}

function parse(path, text) {
  // A component's scripts and markup alike end up as ESTree nodes in Svelte's tree.
  return path.endsWith('.svelte') ? parseSvelte(text, { modern: true }) : parseAst(text);
}

/** Calls `visit(node, parent)` for every ESTree node below `root`. */
function walk(root, visit) {
  const seen = new Set();
  const step = (value, parent) => {
    if (value === null || typeof value !== 'object' || seen.has(value)) return;
    seen.add(value);
    if (Array.isArray(value)) {
      for (const item of value) step(item, parent);
      return;
    }
    const isNode = typeof value.type === 'string';
    if (isNode) visit(value, parent);
    for (const [key, child] of Object.entries(value)) {
      if (key !== 'parent') step(child, isNode ? value : parent);
    }
  };
  step(root, null);
}

function propertyKeys(object) {
  return object.properties
    .filter((p) => p.type === 'Property')
    .map((p) => (p.key.type === 'Identifier' ? p.key.name : String(p.key.value)));
}

// The object literal a function of that name returns.
function returnedObject(ast, name) {
  let found = null;
  walk(ast, (node) => {
    if (found || node.type !== 'FunctionDeclaration' || node.id?.name !== name) return;
    walk(node.body, (inner) => {
      if (!found && inner.type === 'ReturnStatement' && inner.argument?.type === 'ObjectExpression') {
        found = inner.argument;
      }
    });
  });
  return found;
}

function arrayOfTexts(ast, name) {
  let found = null;
  walk(ast, (node) => {
    if (node.type === 'VariableDeclarator' && node.id.name === name && node.init?.type === 'ArrayExpression') {
      found = node.init.elements.map((e) => (e?.type === 'Literal' ? e.value : null));
    }
  });
  return found;
}

const same = (a, b) => JSON.stringify(a) === JSON.stringify(b);

/**
 * Checks the page's sources ([{ path, text }]) against the launcher's contract
 * ({ operations: [{ name, arity, extra }], stateKeys, detailsKeys }). Returns what it found
 * wrong, one text per finding with file and line, and how much it looked at.
 */
export function checkPage(contract, sources) {
  const operations = new Map(contract.operations.map((op) => [op.name, op]));
  const stateKeys = new Set(contract.stateKeys);
  const detailsKeys = new Set(contract.detailsKeys);
  const problems = [];
  const counts = { files: 0, operations: 0, stateReads: 0, detailsReads: 0 };
  let sawDefaultState = false;
  let sawPreviewList = false;

  for (const { path, text } of sources) {
    let ast;
    try {
      ast = parse(path, text);
    } catch (err) {
      problems.push(`${path}: nicht lesbar: ${err.message}`);
      continue;
    }
    counts.files++;
    const at = (node) => `${path}:${text.slice(0, node.start).split('\n').length}`;

    const useOperation = (node, name, args) => {
      counts.operations++;
      const op = operations.get(name);
      if (!op) {
        problems.push(`${at(node)}: ${name} ist keine Operation des Launchers`);
        return;
      }
      if (args === null) return; // named, not called: the page looks whether it is offered
      if (args.some((a) => a.type === 'SpreadElement')) {
        problems.push(`${at(node)}: ${name} mit ausgebreiteten Argumenten, deren Zahl nicht feststeht`);
      } else if (args.length !== op.arity) {
        problems.push(`${at(node)}: ${name} erwartet ${op.arity} Argument(e), die Seite übergibt ${args.length}`);
      }
    };

    walk(ast, (node, parent) => {
      if (node.type === 'CallExpression' && lastName(node.callee) === 'act' && node.callee.type === 'MemberExpression') {
        const [first, ...rest] = node.arguments;
        if (first?.type !== 'Literal' || typeof first.value !== 'string') {
          problems.push(`${at(node)}: act ohne den Namen der Operation als festen Text`);
        } else {
          useOperation(node, first.value, rest);
        }
        return;
      }
      if (node.type !== 'MemberExpression' || node.computed) return;
      const key = node.property.name;
      if (isApi(node.object)) {
        const called = parent?.type === 'CallExpression' && parent.callee === node;
        useOperation(node, key, called ? parent.arguments : null);
      } else if (isSnapshot(node.object)) {
        counts.stateReads++;
        if (!stateKeys.has(key)) problems.push(`${at(node)}: ${key} ist kein Schlüssel des Zustands`);
      } else if (isDetails(node.object)) {
        counts.detailsReads++;
        if (!detailsKeys.has(key)) problems.push(`${at(node)}: ${key} ist kein Schlüssel der Details`);
      }
    });

    // What the page shows before the first answer has every key the launcher sends, in its order.
    const initial = returnedObject(ast, 'defaultState');
    if (initial) {
      sawDefaultState = true;
      const keys = propertyKeys(initial);
      const missing = contract.stateKeys.filter((k) => !keys.includes(k));
      const unknown = keys.filter((k) => !stateKeys.has(k));
      if (missing.length > 0) problems.push(`${at(initial)}: defaultState fehlt ${missing.join(', ')}`);
      if (unknown.length > 0) problems.push(`${at(initial)}: defaultState hat zu viel: ${unknown.join(', ')}`);
      if (missing.length === 0 && unknown.length === 0 && !same(keys, contract.stateKeys)) {
        problems.push(`${at(initial)}: defaultState ordnet die Schlüssel anders als der Launcher`);
      }
    }
    const preview = returnedObject(ast, 'previewState');
    for (const key of preview ? propertyKeys(preview) : []) {
      if (!stateKeys.has(key)) problems.push(`${at(preview)}: previewState: ${key} ist kein Schlüssel des Zustands`);
    }
    // The design preview stands in for a launcher that binds the original eight.
    const listed = arrayOfTexts(ast, 'operations');
    if (listed) {
      sawPreviewList = true;
      const original = contract.operations.filter((op) => !op.extra).map((op) => op.name);
      if (!same(listed, original)) {
        problems.push(`${path}: operations nennt ${listed.join(', ')}; der Launcher bindet ${original.join(', ')}`);
      }
    }
  }
  if (!sawDefaultState) problems.push('defaultState nicht gefunden');
  if (!sawPreviewList) problems.push('die Liste operations nicht gefunden');
  return { problems, counts };
}
