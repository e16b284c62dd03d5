// Prints the height in CSS pixels of each page named, as headless Chromium
// lays it out at 1200 by 900 (the browser test's viewport), with every
// <details> as the page opens: closed. For measuring, not a test:
//
//   python3 tools/report/make_log.py --events 1000000 --envelope > big.log
//   trawlet-report -o big.html big.log && node page_height.mjs big.html
import fs from 'node:fs';
import path from 'node:path';
import { chromium } from 'playwright-core';

const executablePath = [process.env.TRAWLET_CHROMIUM, '/usr/bin/chromium-headless-shell', '/usr/bin/chromium']
    .find((c) => c && fs.existsSync(c));
const browser = await chromium.launch({ executablePath, args: ['--no-sandbox'] });
try {
    const page = await browser.newPage({ viewport: { width: 1200, height: 900 } });
    for (const file of process.argv.slice(2)) {
        await page.goto(`file://${path.resolve(file)}`, { waitUntil: 'load' });
        const h = await page.evaluate(() => document.documentElement.scrollHeight);
        console.log(`${h} px\t${fs.statSync(file).size} bytes\t${file}`);
    }
} finally {
    await browser.close();
}
