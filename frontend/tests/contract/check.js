// node tests/contract/check.js <contract.json> [<page sources>]
// Checks the page's sources (default: frontend/src) against the launcher's contract, which
// the launcher's tests write from its table of operations. Prints every finding; exits 1
// when there is one, or when nothing was found to check.

import { readdirSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { checkPage } from './page_contract.js';

const [contractPath, sourceDir = path.join(path.dirname(fileURLToPath(import.meta.url)), '../../src')] =
  process.argv.slice(2);
if (!contractPath) {
  console.error('Aufruf: node tests/contract/check.js <contract.json> [<Quellordner>]');
  process.exit(2);
}

const contract = JSON.parse(readFileSync(contractPath, 'utf8'));
const sources = readdirSync(sourceDir, { recursive: true })
  .filter((name) => /\.(js|svelte)$/.test(name))
  .sort()
  .map((name) => ({ path: name, text: readFileSync(path.join(sourceDir, name), 'utf8') }));

const { problems, counts } = checkPage(contract, sources);
for (const problem of problems) console.log(problem);
console.log(
  `${counts.files} Dateien: ${counts.operations} Operationen, ${counts.stateReads} Zustands- und ` +
    `${counts.detailsReads} Details-Zugriffe geprüft`,
);
const nothingSeen = counts.operations === 0 || counts.stateReads === 0 || counts.detailsReads === 0;
if (nothingSeen) console.log('Nichts zu prüfen gefunden: liest die Prüfung die Seite noch?');
process.exit(problems.length > 0 || nothingSeen ? 1 : 0);
