// The report of a real log, opened in headless Chromium and checked against
// the log: the monitor (--envelope, so that every record carries its time,
// host and run; the fanotify backend, which knows each event's process)
// watches a scripted workload of creations, writes, renames and deletions
// over a few seconds with a pause of three, and copies by three processes of
// one command; trawlet-report makes the page; the page's tables must hold the
// log's counts, its processes one row for each command with its pids and
// files inside, opened by a click, its timeline one bar group for each second
// that has events and none in the pause on a logarithmic axis, and each busy
// directory's strip its own seconds; no request may leave the page. A
// hand-made log with every member that names a process (parent, executable,
// command line, cgroup, how the pid was found), unnamed pids and hostile
// names makes a second page, checked the same way. A screenshot of the whole
// page is left in the output directory.
//
//   node report_page.mjs --trawlet BIN --report BIN --out DIR --fixtures DIR
//
// Exit status 0 when every check holds, 77 (skipped) when no browser can
// start, 1 otherwise.
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';

const SKIP = 77;

function args() {
    const a = {};
    for (let i = 2; i < process.argv.length; i += 2) a[process.argv[i].replace(/^--/, '')] = process.argv[i + 1];
    for (const k of ['trawlet', 'report', 'out', 'fixtures'])
        if (!a[k]) throw new Error(`missing --${k}`);
    return a;
}

// ---------------------------------------------------------------- the log

// Waits until the monitor's fanotify descriptor holds its filesystem mark:
// from then on, everything done in the tree is queued for it.
async function waitMarked(pid, monitorEnded) {
    for (let i = 0; i < 400; ++i) {
        if (monitorEnded()) return false;
        try {
            for (const fd of fs.readdirSync(`/proc/${pid}/fdinfo`)) {
                const info = fs.readFileSync(`/proc/${pid}/fdinfo/${fd}`, 'utf8');
                if (/^fanotify sdev:/m.test(info)) return true;
            }
        } catch {
            // the process is gone, or a descriptor closed meanwhile
        }
        await sleep(50);
    }
    return false;
}

// Creations, writes, renames and deletions every quarter of a second: ticks
// of phase A, a pause of three seconds, ticks of phase B.
async function workload(root) {
    for (const d of ['a', 'b']) fs.mkdirSync(path.join(root, d));
    const tick = (k) => {
        const dir = path.join(root, k % 2 === 0 ? 'a' : 'b');
        const f = path.join(dir, `f${k}.txt`);
        fs.writeFileSync(f, 'x'.repeat(k + 1));
        fs.appendFileSync(f, 'more');
        if (k % 3 === 1) fs.renameSync(f, path.join(dir, `renamed${k}.txt`));
        if (k % 3 === 2) fs.unlinkSync(f);
    };
    let k = 0;
    for (let i = 0; i < 10; ++i, ++k) {
        tick(k);
        await sleep(250);
    }
    await sleep(3000);
    for (let i = 0; i < 6; ++i, ++k) {
        tick(k);
        await sleep(250);
    }
    // One command, three processes: one row, three pids inside.
    const cp = ['/usr/bin/cp', '/bin/cp'].find((c) => fs.existsSync(c));
    for (let i = 0; i < 3; ++i) {
        const done = spawnSync(cp, [path.join(root, 'a', 'f0.txt'), path.join(root, 'b', `copy${i}.txt`)]);
        if (done.status !== 0) throw new Error(`cp: ${done.status} ${done.stderr}`);
    }
    fs.writeFileSync(path.join(root, 'last.txt'), 'end');
}

async function makeLog(trawlet, logPath) {
    const root = fs.realpathSync(fs.mkdtempSync('/tmp/trawlet-browser-'));
    const out = fs.openSync(logPath, 'w');
    const mon = spawn(trawlet, ['--envelope', '-B', 'fanotify', root], { stdio: ['ignore', out, 'pipe'] });
    fs.closeSync(out);
    let err = '';
    let ended = null;
    mon.stderr.on('data', (d) => (err += d));
    const exited = new Promise((resolve) => mon.on('exit', (code, sig) => resolve((ended = { code, sig }))));
    try {
        if (!(await waitMarked(mon.pid, () => ended !== null)))
            throw new Error(`the monitor did not start: ${JSON.stringify(ended)} ${err}`);
        await workload(root);
        // Until the last file's close is in the log, and a little longer.
        const last = `"filename":"${root}/last.txt"`;
        for (let i = 0; i < 200; ++i) {
            const text = fs.readFileSync(logPath, 'utf8');
            if (text.includes(last) && text.includes('FSE_CLOSE_WRITABLE')) break;
            await sleep(50);
        }
        await sleep(300);
        mon.kill('SIGINT');
        const bound = sleep(10000).then(() => mon.kill('SIGKILL'));
        const end = await Promise.race([exited, bound]);
        if (!end || end.code !== 0) throw new Error(`the monitor did not end well: ${JSON.stringify(end)} ${err}`);
    } finally {
        if (ended === null) mon.kill('SIGKILL');
        fs.rmSync(root, { recursive: true, force: true });
    }
    return root;
}

// What the page must show, counted from the log itself.
function expected(logPath) {
    const e = {
        events: 0,
        byType: {},
        lifecycle: {},
        hosts: new Set(),
        runs: new Set(),
        files: new Map(),
        dirs: new Map(),
        procs: new Map(),
        groups: new Map(),
        changes: [],
        seconds: new Map(),
        dirSeconds: new Map(),
    };
    const bump = (m, k, type) => {
        const v = m.get(k) ?? { total: 0 };
        v.total += 1;
        v[type] = (v[type] ?? 0) + 1;
        m.set(k, v);
    };
    const records = fs.readFileSync(logPath, 'utf8').split('\n').filter((l) => l !== '').map((l) => JSON.parse(l));
    // A process (pid and name) has the first executable any of its records names.
    const exeOf = new Map();
    for (const r of records)
        if (r.exe && !exeOf.has(`${r.pid}/${r.proc ?? ''}`)) exeOf.set(`${r.pid}/${r.proc ?? ''}`, r.exe);
    for (const r of records) {
        if (r.host) e.hosts.add(r.host);
        if (r.run) e.runs.add(r.run);
        if (r.type.startsWith('TRAWLET_')) {  // an envelope's lifecycle records
            e.lifecycle[r.type] = (e.lifecycle[r.type] ?? 0) + 1;
            continue;
        }
        e.events += 1;
        e.byType[r.type] = (e.byType[r.type] ?? 0) + 1;
        bump(e.files, r.filename, r.type);
        bump(e.dirs, r.filename.slice(0, r.filename.lastIndexOf('/')) || '/', r.type);
        if (r.pid || r.proc) {
            bump(e.procs, `${r.pid}/${r.proc ?? ''}`, r.type);
            // A command: its name and executable.
            const key = `${r.proc ?? ''}\0${exeOf.get(`${r.pid}/${r.proc ?? ''}`) ?? ''}`;
            const g = e.groups.get(key) ?? { total: 0, pids: new Set(), files: new Map() };
            g.total += 1;
            g.pids.add(r.pid);
            g.files.set(r.filename, (g.files.get(r.filename) ?? 0) + 1);
            e.groups.set(key, g);
        }
        if (r.type === 'FSE_RENAME' || r.type === 'FSE_DELETE') e.changes.push([r.type, r.filename]);
        // An envelope's "ts", else the fanotify backend's "timestamp".
        const second = r.ts ? Math.floor(Date.parse(r.ts) / 1000) : Number(BigInt(r.timestamp) >> 20n);
        e.seconds.set(second, (e.seconds.get(second) ?? 0) + 1);
        const dir = r.filename.slice(0, r.filename.lastIndexOf('/')) || '/';
        const ds = e.dirSeconds.get(dir) ?? new Map();
        ds.set(second, (ds.get(second) ?? 0) + 1);
        e.dirSeconds.set(dir, ds);
    }
    return e;
}

// ---------------------------------------------------------------- the page

function chromiumPath() {
    const candidates = [process.env.TRAWLET_CHROMIUM, '/usr/bin/chromium-headless-shell', '/usr/bin/chromium'];
    return candidates.find((c) => c && fs.existsSync(c));
}

// Everything the checks read from the rendered page.
function readPage() {
    const table = (id) => {
        const t = document.getElementById(id);
        if (!t) return [];
        const heads = [...t.tHead.rows[0].cells].map((c) => c.dataset.type ?? c.textContent);
        return [...t.tBodies[0].rows].map((r) => {
            const row = { cls: r.className };
            [...r.cells].forEach((c, i) => (row[heads[i]] = c.textContent));
            return row;
        });
    };
    const svg = document.getElementById('timeline-svg');
    const strips = [...document.querySelectorAll('#dir-timelines div.dirtime')].map((d) => {
        const s = d.querySelector('svg');
        return {
            dir: d.querySelector('code.path').textContent,
            ymax: Number(s.dataset.ymax),
            plot: Number(s.dataset.plotHeight),
            bars: [...s.querySelectorAll('rect.bar')].map((r) => ({
                start: Number(r.dataset.start),
                seconds: Number(r.dataset.seconds),
                count: Number(r.dataset.count),
                height: r.getBBox().height,
            })),
        };
    });
    // A group's row, its own cells only: a cell that opens holds more.
    const groups = [...document.querySelectorAll('table.processes > tbody > tr.group')].map((r) => ({
        name: r.cells[0].textContent,
        unnamed: r.dataset.unnamed === '1',
        exe: r.cells[1].textContent,
        pids: Number(r.cells[2].textContent),
        known: r.cells[3].textContent,
        total: Number(r.cells[4].textContent),
        open: r.querySelector('details.group').open,
    }));
    const bars = [...document.querySelectorAll('#timeline-svg g.bar')].map((g) => {
        const boxes = [...g.querySelectorAll('rect')].map((r) => r.getBBox());
        return {
            start: Number(g.dataset.start),
            seconds: Number(g.dataset.seconds),
            count: Number(g.dataset.count),
            x: Math.min(...boxes.map((b) => b.x)),
            width: Math.max(...boxes.map((b) => b.width)),
            stacked: boxes.reduce((s, b) => s + b.height, 0),
        };
    });
    return {
        events: Number(document.getElementById('event-count').textContent),
        hosts: document.getElementById('hosts').textContent,
        runs: document.getElementById('runs').textContent,
        byType: table('by-type'),
        files: [...table('top-files'), ...table('top-files-rest')],
        dirs: [...table('top-dirs'), ...table('top-dirs-rest')],
        groups,
        changes: [...table('changes'), ...table('changes-rest')],
        ymax: svg ? Number(svg.dataset.ymax) : 0,
        plotHeight: svg ? Number(svg.dataset.plotHeight) : 0,
        strips,
        scripts: document.scripts.length,
        height: document.documentElement.scrollHeight,
        bars,
        badTotal: Number(document.getElementById('bad-total').textContent),
    };
}

// ---------------------------------------------------------------- checks

const results = [];
function check(what, ok, detail = '') {
    results.push(ok);
    console.log(`${ok ? 'ok' : 'not ok'} - ${what}${ok || !detail ? '' : `: ${detail}`}`);
}

function checkCounts(name, rows, want) {
    const got = new Map(rows.map((r) => [r.path, r]));
    check(`${name}: one row per path of the log`, got.size === want.size && rows.length === want.size,
          `${rows.length} rows for ${want.size} paths`);
    const wrong = [];
    for (const [p, w] of want) {
        const r = got.get(p);
        if (!r) {
            wrong.push(`${p} missing`);
            continue;
        }
        if (Number(r.total) !== w.total) wrong.push(`${p}: total ${r.total}, log ${w.total}`);
        for (const [type, n] of Object.entries(w))
            if (type !== 'total' && Number(r[type]) !== n) wrong.push(`${p}: ${type} ${r[type]}, log ${n}`);
    }
    check(`${name}: counts per type match the log`, wrong.length === 0, wrong.join('; '));
}

function checkTimeline(page, want) {
    const seconds = [...want.seconds.keys()].sort((a, b) => a - b);
    check('timeline: bars of one second', page.bars.every((b) => b.seconds === 1), JSON.stringify(page.bars[0]));
    const got = new Map(page.bars.map((b) => [b.start, b.count]));
    const same = got.size === want.seconds.size && [...want.seconds].every(([s, n]) => got.get(s) === n);
    check('timeline: one bar group per second with events, with its count', same,
          `page ${JSON.stringify([...got])}, log ${JSON.stringify([...want.seconds])}`);
    // The workload's pause: the widest gap between seconds with events.
    let gapAt = 0;
    for (let i = 1; i < seconds.length; ++i)
        if (seconds[i] - seconds[i - 1] > seconds[gapAt + 1] - seconds[gapAt]) gapAt = i - 1;
    const before = seconds[gapAt];
    const after = seconds[gapAt + 1];
    check('log: the pause left at least one second without events', after - before >= 2, `${before} .. ${after}`);
    const inPause = page.bars.filter((b) => b.start > before && b.start < after);
    check('timeline: no bar in the pause', inPause.length === 0, JSON.stringify(inPause));
    // Bars stand where their second is: x grows by one slot a second.
    const sorted = [...page.bars].sort((x, y) => x.start - y.start);
    const pace = sorted.slice(1).map((b, i) => (b.x - sorted[i].x) / (b.start - sorted[i].start));
    const slot = pace[0];
    check('timeline: x is proportional to time', pace.length > 0 && pace.every((p) => Math.abs(p - slot) < 0.05),
          pace.join(' '));
    const a = page.bars.find((x) => x.start === before);
    const b = page.bars.find((x) => x.start === after);
    check('timeline: the pause shows as a gap of at least a bar', a && b && b.x - (a.x + a.width) >= slot,
          JSON.stringify({ a, b, slot }));
    // Every second of each phase, from its first to its last, has its bar.
    const phases = [seconds.filter((s) => s <= before), seconds.filter((s) => s >= after)];
    const holes = phases.flatMap((p) => {
        const h = [];
        for (let s = p[0]; s <= p[p.length - 1]; ++s) if (!got.has(s)) h.push(s);
        return h;
    });
    check('timeline: every second of the workload has its bar group', holes.length === 0, holes.join(' '));
    // A logarithmic axis: a bar of n stands log(1 + n) / log(1 + ymax) of
    // the plot's height, so a quiet second after a burst stays visible.
    const logH = (n, ymax, h) => (h * Math.log10(1 + n)) / Math.log10(1 + ymax);
    const off = page.bars.filter((x) => Math.abs(x.stacked - logH(x.count, page.ymax, page.plotHeight)) > 0.05);
    check('timeline: bar heights follow log(1 + count) on one axis', page.ymax >= Math.max(...page.bars.map((x) => x.count)) &&
          off.length === 0, JSON.stringify({ ymax: page.ymax, off }));
    const smallest = Math.min(...page.bars.map((x) => x.stacked));
    check('timeline: the smallest bar stays visible (at least a tenth of the tallest)',
          smallest >= Math.max(...page.bars.map((x) => x.stacked)) / 10, String(smallest));
}

function checkTables(page, want) {
    check('header: the number of events', page.events === want.events, `${page.events} vs ${want.events}`);
    const rows = page.byType.map((r) => [r.type, Number(r.events)]);
    const byType = Object.fromEntries(rows.filter(([t]) => !t.startsWith('TRAWLET_')));
    const lifecycle = Object.fromEntries(rows.filter(([t]) => t.startsWith('TRAWLET_')));
    check('header: the host and run of the envelope', want.hosts.size === 1 && want.runs.size === 1 &&
          page.hosts.includes([...want.hosts][0]) && page.runs.includes([...want.runs][0]),
          JSON.stringify({ page: [page.hosts, page.runs], log: [[...want.hosts], [...want.runs]] }));
    check('header: events by type', JSON.stringify(Object.entries(byType).sort()) ===
          JSON.stringify(Object.entries(want.byType).sort()), JSON.stringify({ byType, log: want.byType }));
    check('header: lifecycle records by type, start, ready and stop among them',
          JSON.stringify(Object.entries(lifecycle).sort()) === JSON.stringify(Object.entries(want.lifecycle).sort()) &&
          ['TRAWLET_START', 'TRAWLET_READY', 'TRAWLET_STOP'].every((t) => lifecycle[t] === 1),
          JSON.stringify({ lifecycle, log: want.lifecycle }));
    checkCounts('top files', page.files, want.files);
    checkCounts('top directories', page.dirs, want.dirs);
    const groups = new Map(page.groups.map((g) => [`${g.unnamed ? '' : g.name}\0${g.exe === '\u2014' ? '' : g.exe}`, g]));
    const groupsOk = groups.size === want.groups.size && page.groups.length === want.groups.size &&
        [...want.groups].every(([k, v]) => groups.get(k)?.total === v.total && groups.get(k)?.pids === v.pids.size);
    check('processes: one row per command, with its events and its number of pids', groupsOk,
          JSON.stringify({ page: page.groups, log: [...want.groups].map(([k, v]) => [k, v.total, v.pids.size]) }));
    check('processes: the fanotify backend knows them', page.groups.every((g) => g.known === 'fanotify'));
    check('processes: every row is closed as the page opens', page.groups.every((g) => !g.open));
    const changes = page.changes.map((r) => [r.type === 'rename' ? 'FSE_RENAME' : 'FSE_DELETE', r.path]);
    check('renames and deletions: all of them, in order', JSON.stringify(changes) === JSON.stringify(want.changes),
          JSON.stringify({ page: changes, log: want.changes }));
    check('renames and deletions: both kinds occur', want.changes.some((c) => c[0] === 'FSE_RENAME') &&
          want.changes.some((c) => c[0] === 'FSE_DELETE'));
    check('no unparsable line', page.badTotal === 0);
}

function checkDirTimelines(page, want) {
    const busiest = [...want.dirs].sort((x, y) => y[1].total - x[1].total || (x[0] < y[0] ? -1 : 1))
        .slice(0, 8).map(([d]) => d);
    check('directories over time: a strip for each busiest directory, busiest first',
          JSON.stringify(page.strips.map((s) => s.dir)) === JSON.stringify(busiest),
          JSON.stringify({ page: page.strips.map((s) => s.dir), log: busiest }));
    const wrong = [];
    for (const s of page.strips) {
        const log = want.dirSeconds.get(s.dir) ?? new Map();
        const got = new Map(s.bars.map((b) => [b.start, b.count]));
        if (got.size !== log.size || [...log].some(([sec, n]) => got.get(sec) !== n))
            wrong.push(`${s.dir}: page ${JSON.stringify([...got])}, log ${JSON.stringify([...log])}`);
        for (const b of s.bars) {
            const h = (s.plot * Math.log10(1 + b.count)) / Math.log10(1 + s.ymax);
            if (b.seconds !== 1 || Math.abs(b.height - h) > 0.05) wrong.push(`${s.dir}: ${JSON.stringify(b)}`);
        }
    }
    check('directories over time: each strip holds its directory\'s seconds, log scaled', wrong.length === 0,
          wrong.join('; '));
}

// The row of a command, by its name and executable ('' when not known).
function groupRow(page, name, exe) {
    const exactly = (t) => new RegExp(`^${t.replace(/[\\^$.*+?()[\]{}|]/g, '\\$&')}$`);
    return page.locator('table.processes > tbody > tr.group')
        .filter({ has: page.locator(':scope > td.name', { hasText: exactly(name) }) })
        .filter({ has: page.locator(':scope > td.exe', { hasText: exactly(exe === '' ? '\u2014' : exe) }) });
}

// Opens a command's row by a click on its summary: its pids and files, closed
// until then, show, and are the log's.
async function checkDrillDown(page, want, name, exe = '') {
    const row = groupRow(page, name, exe);
    check(`drill-down: one row for ${name}`, (await row.count()) === 1, String(await row.count()));
    const pids = row.locator('table.pids');
    const files = row.locator('div.group-files > ul.files > li');
    check(`drill-down: the pids of ${name} are hidden until its row is opened`,
          !(await pids.isVisible()) && !(await files.first().isVisible()));
    await row.locator('details.group > summary').click();
    check(`drill-down: a click opens ${name}'s row onto its pids`, await pids.isVisible());
    const shown = (await pids.locator('td.pid').allTextContents()).map(Number).sort((x, y) => x - y);
    const g = want.groups.get(`${name}\0${exe}`);
    const logPids = [...g.pids].sort((x, y) => x - y);
    check(`drill-down: ${name}'s pids are the log's`, JSON.stringify(shown) === JSON.stringify(logPids),
          JSON.stringify({ page: shown, log: logPids }));
    check(`drill-down: ${name}'s files are visible`, await files.first().isVisible());
    const items = await files.allTextContents();
    const wantFiles = [...g.files].sort((x, y) => y[1] - x[1] || (x[0] < y[0] ? -1 : 1)).slice(0, 10)
        .map(([f, n]) => `${f} (${n})`);
    check(`drill-down: ${name}'s files and their counts are the log's`,
          JSON.stringify(items) === JSON.stringify(wantFiles), JSON.stringify({ page: items, log: wantFiles }));
    return row;
}

// The hand-made log: commands with several pids, their parents, executables,
// command lines and cgroups, unnamed pids, an owner guess, hostile names,
// more renames and deletions than the page shows before "and N more".
async function checkActorsPage(context, pagePath, logPath) {
    const want = expected(logPath);
    const page = await context.newPage();
    await page.goto(`file://${pagePath}`, { waitUntil: 'load' });
    const got = await page.evaluate(readPage);
    check('actors: no script in the page, whatever the names', got.scripts === 0);
    const unnamed = got.groups.filter((g) => g.unnamed);
    check('actors: the pids without a name are one row, named as no process can be',
          unnamed.length === 1 && unnamed[0].name === '\\(unnamed)' && unnamed[0].pids === 2,
          JSON.stringify(unnamed));
    check('actors: no blank process row', got.groups.every((g) => g.name !== ''));
    // Names the page shows escaped (not UTF-8, control bytes) are left to
    // the checks that follow.
    const plain = got.groups.filter((g) => !g.name.includes('\\'));
    check('actors: one row per command and executable, the events and pids of the log',
          got.groups.length === want.groups.size && plain.length === 5 &&
          plain.every((g) => {
              const w = want.groups.get(`${g.name}\0${g.exe === '\u2014' ? '' : g.exe}`);
              return w && w.total === g.total && w.pids.size === g.pids;
          }), JSON.stringify(got.groups));
    const evil = '<script>alert(1)</script>"\'&\\x1b[2J';
    check('actors: a hostile name shows as text, escaped', got.groups.some((g) => g.name === evil && g.exe === `/tmp/${evil}`),
          JSON.stringify(got.groups.map((g) => g.name)));
    const guess = got.groups.find((g) => g.name === 'bash');
    check('actors: a guessed pid is labelled a guess', guess && guess.known === 'owner guess', JSON.stringify(guess));
    const cc1 = await checkDrillDown(page, want, 'cc1', '/usr/lib/gcc/cc1');
    const pidRows = cc1.first().locator('table.pids > tbody > tr');
    const first = (await pidRows.first().locator('td').allTextContents());
    check('actors: a pid shows its parent by name, how it was known, its cgroup and command line',
          first[1] === '100 make' && first[2] === 'fanotify' && first[3] === '/system.slice/build.service' &&
          /^cc1 -quiet m\d\.c$/.test(first[4]), JSON.stringify(first));
    const rest = page.locator('#changes-rest > tbody > tr');
    check('actors: the renames and deletions past the first ones are closed', !(await rest.first().isVisible()));
    await page.locator('#changes-more > summary').click();
    check('actors: "and 12 more" opens onto them', (await rest.first().isVisible()) && (await rest.count()) === 12 &&
          (await page.locator('#changes-more > summary').textContent()) === 'and 12 more renames and deletions');
    const cgroups = await page.locator('#cgroups > tbody > tr').evaluateAll((rows) =>
        rows.map((r) => [...r.cells].map((c) => c.textContent)));
    check('actors: events by cgroup', cgroups.length === 2 && cgroups[0][0] === '/system.slice/build.service' &&
          cgroups[0][1] === '48' && cgroups[0][3] === '10', JSON.stringify(cgroups));
    await page.close();
}

// ---------------------------------------------------------------- main

async function main() {
    const a = args();
    a.out = path.resolve(a.out);
    fs.mkdirSync(a.out, { recursive: true });
    const logPath = path.join(a.out, 'browser-test.log');
    const pagePath = path.join(a.out, 'browser-test.html');
    const shot = path.join(a.out, 'browser-test.png');

    const browserPath = chromiumPath();
    if (!browserPath) {
        console.log('SKIP: no Chromium (apt-get install chromium-headless-shell)');
        return SKIP;
    }
    let chromium;
    try {
        ({ chromium } = await import('playwright-core'));
    } catch (e) {
        console.error(`playwright-core is missing: npm ci in ${path.dirname(new URL(import.meta.url).pathname)} (${e.message})`);
        return 1;
    }
    let browser;
    try {
        browser = await chromium.launch({ executablePath: browserPath, args: ['--no-sandbox'] });
    } catch (e) {
        console.log(`SKIP: Chromium at ${browserPath} cannot start: ${e.message.split('\n')[0]}`);
        return SKIP;
    }
    try {
        await makeLog(a.trawlet, logPath);
        const made = spawnSync(a.report, ['-o', pagePath, logPath], { encoding: 'utf8' });
        check('trawlet-report made the page', made.status === 0, `${made.status} ${made.stderr}`);
        if (made.status !== 0) return 1;

        const want = expected(logPath);
        const context = await browser.newContext({ viewport: { width: 1200, height: 900 } });
        const pageUrl = `file://${pagePath}`;
        const pages = [pageUrl, `file://${path.join(a.out, 'actors.html')}`];
        const requests = [];
        // Every request is recorded, and any but the page's own is refused.
        await context.route('**/*', (route) => {
            const url = route.request().url();
            if (pages.includes(url)) return route.continue();
            requests.push(url);
            return route.abort();
        });
        const page = await context.newPage();
        context.on('request', (r) => !pages.includes(r.url()) && requests.push(r.url()));
        await page.goto(pageUrl, { waitUntil: 'load' });
        await sleep(500);  // anything the page would fetch late
        const got = await page.evaluate(readPage);
        checkTables(got, want);
        checkTimeline(got, want);
        checkDirTimelines(got, want);
        // cp's executable as the log gives it: a path under fanotify, none
        // where the records carry no executable.
        const cpKey = [...want.groups.keys()].find((k) => k.startsWith('cp\0')) ?? 'cp\0';
        await checkDrillDown(page, want, 'cp', cpKey.slice(3));
        console.log(`# the page is ${got.height} px long as it opens (1200 px wide)`);
        await page.screenshot({ path: shot, fullPage: true });
        const actorsLog = path.join(a.fixtures, 'actors.log');
        const actorsPage = path.join(a.out, 'actors.html');
        const madeActors = spawnSync(a.report, ['-o', actorsPage, actorsLog], { encoding: 'utf8' });
        check('trawlet-report made the page of the hand-made log', madeActors.status === 0, madeActors.stderr);
        await checkActorsPage(context, actorsPage, actorsLog);
        check('no request leaves the pages', requests.length === 0, requests.join(' '));
        check(`screenshot saved: ${shot}`, fs.statSync(shot).size > 0);
    } finally {
        await browser.close();
    }
    const failed = results.filter((r) => !r).length;
    console.log(`${results.length - failed} passed, ${failed} failed`);
    return failed === 0 ? 0 : 1;
}

main().then(
    (code) => process.exit(code),
    (e) => {
        console.error(e.stack ?? e);
        process.exit(1);
    },
);
