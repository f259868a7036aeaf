// The texts of long work: how far a scan's collection has come and how much
// of a scan file has been sent. Pure, so it runs under Node's tests.

const grouped = (n, locale) => new Intl.NumberFormat(locale).format(n);

function count(n) {
  return typeof n === 'number' && Number.isFinite(n) && n >= 0 ? Math.floor(n) : null;
}

// scanProgressText: the sections that have begun, in their order ("Hosts
// 120/120 · VMs 3,500/10,000"), then "…" while any is still waiting. A
// running section whose size is not known yet shows its name and "…";
// an empty text when nothing has begun.
export function scanProgressText(progress, locale) {
  const list = progress && Array.isArray(progress.sections) ? progress.sections : [];
  const parts = [];
  let waiting = false;
  for (const p of list) {
    if (!p || typeof p.name !== 'string') continue;
    const done = count(p.done) ?? 0;
    const total = count(p.total);
    if (p.state === 'done') parts.push(p.name + ' ' + grouped(done, locale) + '/' + grouped(total ?? done, locale));
    else if (p.state === 'skipped') parts.push(p.name + ' skipped');
    else if (p.state === 'running') parts.push(total === null ? p.name + '…' : p.name + ' ' + grouped(done, locale) + '/' + grouped(total, locale));
    else waiting = true;
  }
  if (!parts.length) return '';
  if (waiting) parts.push('…');
  return parts.join(' · ');
}

// sizeText writes a byte count in 1024s, as the 2 GB limit is written:
// "512 KB", "3.4 MB", "1.2 GB".
export function sizeText(bytes, locale) {
  const b = Math.max(0, Number(bytes) || 0);
  const units = [['GB', 1024 ** 3], ['MB', 1024 ** 2], ['KB', 1024]];
  for (const [unit, size] of units) {
    if (b >= size) {
      const v = b / size;
      const digits = v < 10 ? 1 : 0;
      return new Intl.NumberFormat(locale, { minimumFractionDigits: digits, maximumFractionDigits: digits }).format(v) + ' ' + unit;
    }
  }
  return grouped(b, locale) + ' bytes';
}

// sentText: "3.4 MB of 673 MB sent".
export function sentText(sent, size, locale) {
  const total = Math.max(0, Number(size) || 0);
  const done = Math.min(Math.max(0, Number(sent) || 0), total);
  return sizeText(done, locale) + ' of ' + sizeText(total, locale) + ' sent';
}
