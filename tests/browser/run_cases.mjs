// Runs [name, async () => {}] cases in order, prints one line each, and
// ends the process with 0 only when every case passed.
export async function runCases(cases) {
  let passed = 0;
  let failed = 0;
  for (const [name, run] of cases) {
    try {
      await run();
      passed++;
      console.log('ok   ' + name);
    } catch (e) {
      failed++;
      console.log('FAIL ' + name + ': ' + e.message);
    }
  }
  console.log(passed + ' passed, ' + failed + ' failed');
  process.exit(failed ? 1 : 0);
}
