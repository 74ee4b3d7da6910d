// The sample application talks to the local server only.
'use strict';

const $ = (id) => document.getElementById(id);

async function getJSON(path) {
  const response = await fetch(path);
  const text = await response.text();
  let body = null;
  try {
    body = JSON.parse(text);
  } catch (error) {
    body = null;
  }
  return { status: response.status, body, headers: response.headers };
}

function setText(id, text) {
  $(id).textContent = text;
}

// A table name as the local server's paths take it.
function tableName() {
  return $('table').value.trim().replace(/[^A-Za-z0-9_-]/g, '') || 'patient';
}

// The filter box searches the rows' names for its text, as typed: the text
// is made a literal pattern ("*" marks a pattern to the server, so it cannot
// be part of one).
function filterQuery() {
  const typed = $('filter').value.replace(/\*/g, '').trim();
  if (!typed) return '';
  const literal = typed.replace(/[.^$+?()[\]{}|\\]/g, '\\$&');
  return 'filter=' + encodeURIComponent('auto_name:*' + literal + '*');
}

function rowName(row) {
  if (row.auto_name) return String(row.auto_name);
  return [row.first_name, row.last_name].filter(Boolean).join(' ');
}

// Only the newest listing is shown: one started earlier may answer later.
let listingSerial = 0;

async function listRows() {
  const serial = ++listingSerial;
  const typed = $('filter').value;
  const query = filterQuery();
  const path = '/api/form/' + tableName() + (query ? '?' + query : '');
  const tbody = $('rows').querySelector('tbody');
  try {
    const reply = await getJSON(path);
    if (serial !== listingSerial) return;
    $('rows').dataset.filter = typed;
    tbody.replaceChildren();
    if (reply.status !== 200 || !Array.isArray(reply.body)) {
      setText('list-status', 'No rows (status ' + reply.status + ').');
      return;
    }
    for (const row of reply.body) {
      const tr = document.createElement('tr');
      tr.dataset.id = String(row.id);
      const unsynced = row.unsynced_data || '';
      if (unsynced) tr.classList.add('unsynced');
      tr.dataset.unsynced = unsynced;
      for (const value of [row.id, rowName(row), row.dob || '', unsynced]) {
        const td = document.createElement('td');
        td.textContent = value === undefined || value === null ? '' : String(value);
        tr.appendChild(td);
      }
      tbody.appendChild(tr);
    }
    setText('list-status', reply.body.length + ' row(s), ' +
            (reply.headers.get('Velmo-data-source') || 'remote') + ', ' +
            (reply.headers.get('Velmo-proxy-connected-status') || 'unknown'));
  } catch (error) {
    if (serial !== listingSerial) return;
    setText('list-status', 'The local server did not answer.');
  }
}

async function refreshQueue() {
  const unsynced = await getJSON('/api/unsynced');
  const writes = Array.isArray(unsynced.body) ? unsynced.body : [];
  setText('unsynced-count', writes.length + ' write(s) waiting for the server');
  const list = $('unsynced');
  list.replaceChildren();
  for (const write of writes) {
    const li = document.createElement('li');
    li.dataset.table = write.table;
    li.dataset.id = write.id;
    li.textContent = write.table + ' ' + write.id + ': ' + write.data;
    list.appendChild(li);
  }
}

async function refresh() {
  try {
    await refreshQueue();
    const dsl = await getJSON('/api/dsl');
    setText('dsl', JSON.stringify(dsl.body, null, 2));
  } catch (error) {
    setText('unsynced-count', 'The local server did not answer.');
  }
}

// Ids that this page makes for new rows lie above 2^32, so that no server
// row has one.
const DEVICE_IDS_FROM = 2 ** 32;

function isDeviceId(id) {
  return Number(id) >= DEVICE_IDS_FROM;
}

// The id of the row a write's reply holds: the server answers with the
// stored rows, a queued write is echoed as it was posted.
function savedRowId(text, fallback) {
  let body = null;
  try {
    body = JSON.parse(text);
  } catch (error) {
    return fallback;
  }
  const row = Array.isArray(body) ? body[0] : body;
  return row && row.id !== undefined && row.id !== null ? String(row.id) : fallback;
}

// Writes the row of the form. A row of the server's is a PUT of its id. A
// new row is a POST to the table with the id made here in "X-CACHE-ID"; a
// row that has only such an id (written while offline) is posted again
// under the same id, so that the queued write and the row are replaced by
// the server's row, not doubled.
async function saveRow() {
  const first = $('first-name').value.trim();
  const last = $('last-name').value.trim();
  const row = { first_name: first, last_name: last, auto_name: [first, last].filter(Boolean).join(' '),
                archived: 0, deleted: 0 };
  if ($('dob').value.trim()) row.dob = $('dob').value.trim();
  let id = $('row-id').value.trim();
  const headers = { 'Content-Type': 'application/json' };
  let method = 'PUT';
  let path = '/api/form/' + tableName() + '/';
  if (!/^[0-9]+$/.test(id) || isDeviceId(id)) {
    if (!/^[0-9]+$/.test(id)) id = String(Date.now() * 1000 + Math.floor(Math.random() * 1000));
    headers['X-CACHE-ID'] = id;
    method = 'POST';
  } else {
    path += id;
  }
  row.id = Number(id);
  setText('save-status', 'Saving…');
  try {
    const response = await fetch(path, { method, headers, body: JSON.stringify(row) });
    const text = await response.text();
    if (response.ok) {
      const saved = savedRowId(text, id);
      // Saving again edits this row instead of making another one.
      $('row-id').value = saved;
      setText('save-status', 'Saved ' + saved + ' (' + response.status + ')');
    } else {
      setText('save-status', 'Not saved ' + id + ' (' + response.status + ')');
    }
  } catch (error) {
    setText('save-status', 'The local server did not answer.');
  }
  await refreshQueue();
  await listRows();
}

// Run by the shell once the sync has finished, by the name given in the
// sync's "callback".
function syncFinished() {
  window.syncCallbacks = (window.syncCallbacks || 0) + 1;
  setText('sync-status', 'Sync finished.');
  return 'synced';
}

async function sync() {
  setText('sync-status', 'Syncing…');
  $('sync').disabled = true;
  try {
    const response = await fetch('/api/sync?callback=syncFinished');
    await response.text();
    if (!response.ok) setText('sync-status', 'Sync failed (' + response.status + ').');
  } catch (error) {
    setText('sync-status', 'The local server did not answer.');
  }
  $('sync').disabled = false;
  await refresh();
  await listRows();
}

$('refresh').addEventListener('click', refresh);
$('sync').addEventListener('click', sync);
$('feedback').addEventListener('click', () => fetch('/api/feedback'));
// Ends the session: the window then shows its login screen.
$('logout').addEventListener('click', async () => {
  try {
    const response = await fetch('/api/logout');
    await response.text();
    setText('sync-status', response.ok ? 'Logged out.' : 'Log out failed (' + response.status + ').');
  } catch (error) {
    setText('sync-status', 'The local server did not answer.');
  }
});
$('list-form').addEventListener('submit', (event) => {
  event.preventDefault();
  listRows();
});
$('row-form').addEventListener('submit', (event) => {
  event.preventDefault();
  saveRow();
});
refresh();
