// Display forms of sizes and times.

const units = ['B', 'KB', 'MB', 'GB', 'TB'];

// 1536 -> "1.5 KB"; sizes below 1 KB are exact.
export function formatSize(bytes) {
  let n = Number(bytes) || 0;
  let u = 0;
  while (n >= 1024 && u < units.length - 1) {
    n /= 1024;
    u++;
  }
  return (u === 0 ? String(n) : n.toFixed(n < 10 ? 1 : 0)) + ' ' + units[u];
}

const pad = (n) => String(n).padStart(2, '0');

// A Date (or time text) as "YYYY-MM-DD HH:MM" in local time; "" when absent.
export function formatTime(value) {
  if (!value) return '';
  const d = value instanceof Date ? value : new Date(value);
  if (Number.isNaN(d.getTime()) || d.getFullYear() < 1000) return '';
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())} ${pad(d.getHours())}:${pad(d.getMinutes())}`;
}

// Bytes per second as "1.2 MB/s".
export function formatSpeed(bytesPerSecond) {
  return formatSize(Math.round(bytesPerSecond)) + '/s';
}
