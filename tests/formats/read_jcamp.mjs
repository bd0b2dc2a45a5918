// Reads a JCAMP-DX file with jcampconverter and prints, as JSON, each block that holds a
// spectrum: its labels (info), its user labels (meta) and its x and y values.
import { readFileSync } from 'node:fs';
import { convert } from 'jcampconverter';

const result = convert(readFileSync(process.argv[2], 'latin1'), { keepRecordsRegExp: /.*/ });
const blocks = result.flatten
  .filter((entry) => entry.spectra.length > 0)
  .map((entry) => ({
    title: entry.title,
    info: entry.info,
    meta: entry.meta,
    x: entry.spectra[0].data.x,
    y: entry.spectra[0].data.y,
  }));
const link = result.flatten.find((entry) => entry.info.DATATYPE === 'LINK');
process.stdout.write(JSON.stringify({ blocks, link_blocks: link ? link.info.BLOCKS : null }));
