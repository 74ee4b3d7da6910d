// The sample application talks to the local server only.
async function getJSON(path) {
  const response = await fetch(path);
  return { status: response.status, body: await response.json() };
}

async function refresh() {
  try {
    const unsynced = await getJSON('/api/unsynced');
    document.getElementById('unsynced-count').textContent =
      unsynced.body.length + ' write(s) waiting for the server';
    const dsl = await getJSON('/api/dsl');
    document.getElementById('dsl').textContent = JSON.stringify(dsl.body, null, 2);
  } catch (error) {
    document.getElementById('unsynced-count').textContent = 'The local server did not answer.';
  }
}

document.getElementById('refresh').addEventListener('click', refresh);
document.getElementById('feedback').addEventListener('click', () => fetch('/api/feedback'));
refresh();
