// The settings page in a real browser, driven like a user against the host's golden snapshots.
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { after, before, describe, test } from 'node:test';
import { goldenSnapshot, launchBrowser, openPage, stringsFor } from './harness.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

const en = stringsFor('en-US').s;

async function until(check, what) {
    for (let i = 0; i < 100; ++i) {
        if (await check()) return;
        await new Promise(r => setTimeout(r, 20));
    }
    assert.fail(`timed out waiting for ${what}`);
}
// Messages the page posts settle within a few event-loop turns of the action.
async function settle(host) {
    await host.page.evaluate(() => new Promise(r => setTimeout(r, 30)));
    return host.take();
}
const tab = (page, id) => page.click(`nav button[data-section="${id}"]`);
const rowCount = page => page.locator('#body .row').count();
const documents = messages => messages.filter(m => m[0] === 'S').map(m => JSON.parse(m.slice(1)));

describe('settings page', () => {
    test('renders the golden snapshot with every text from the table', async () => {
        const { page, host, requests } = await openPage(browser, { snapshot: goldenSnapshot('full') });
        assert.equal(await page.locator('nav button').count(), 7);
        assert.equal(await page.textContent('#title'), en.IDS_SET_STARTUP_TITLE);
        assert.equal(await page.inputValue('select[data-key="language"]'), 'de-DE');
        for (const id of ['startup', 'display', 'pen', 'connection', 'pairing', 'advanced', 'about']) {
            await tab(page, id);
        }
        const messages = await settle(host);
        assert.deepEqual(messages.filter(m => m.startsWith('E')), []);
        assert.deepEqual(messages, []);
        assert.deepEqual(requests, []);
        // The DOM probe the window logs after each navigation.
        const probe = await page.evaluate(() => JSON.parse(JSON.stringify({
            nav: document.querySelectorAll('nav button').length })));
        assert.equal(probe.nav, 7);
        await page.context().close();
    });

    test('a language with one plural form renders every text and uses its other form', async () => {
        const ja = stringsFor('ja');
        const snapshot = goldenSnapshot('minimal');
        snapshot.network.publicNetworks = ['Home'];
        const { page, host } = await openPage(browser, { strings: ja, snapshot });
        assert.equal(await page.evaluate(() => document.documentElement.lang), 'ja-JP');
        for (const id of ['startup', 'display', 'pen', 'connection', 'pairing', 'advanced', 'about']) {
            await tab(page, id);
        }
        assert.deepEqual(await settle(host), []);
        assert.equal(await page.textContent('#nettext'),
                     ja.s.IDS_SET_NETBANNER_N_OTHER.replace('%1', ja.s.IDS_QUOTED.replace('%1', 'Home')));
        await page.context().close();
    });

    test('the pen section has six rows with the Wintab slot and five without it', async () => {
        const { page, host } = await openPage(browser, { snapshot: goldenSnapshot('full') });
        await tab(page, 'pen');
        assert.equal(await rowCount(page), 6);
        await host.push(goldenSnapshot('minimal'));
        assert.equal(await rowCount(page), 5);
        await page.context().close();
    });

    test('turning the pen off sends one document and greys out its dependants', async () => {
        const { page, host } = await openPage(browser, { snapshot: goldenSnapshot('minimal') });
        await tab(page, 'pen');
        await page.click('[data-row="stylus"] .switch');
        const docs = documents(await settle(host));
        assert.equal(docs.length, 1);
        assert.equal(docs[0].stylus, false);
        assert.equal(docs[0].penHid, true); // kept, and every key comes back
        assert.equal(Object.keys(docs[0]).length, 24);
        for (const key of ['penHid', 'wintab', 'penGeom']) {
            assert.equal(await page.isDisabled(`input[data-key="${key}"]`), true, key);
            assert.equal(await page.isChecked(`input[data-key="${key}"]`), true, key);
        }
        assert.equal(await page.isDisabled('input[data-key="macro"]'), false);
        await page.context().close();
    });

    test('the port is sent once when left, and a bad one puts the host value back', async () => {
        const { page, host } = await openPage(browser, { snapshot: goldenSnapshot('minimal') });
        await tab(page, 'connection');
        const port = page.locator('input[data-key="wifiPort"]');
        await port.fill('');
        await port.pressSequentially('27186');
        assert.deepEqual(await settle(host), []);
        await page.keyboard.press('Tab');
        const docs = documents(await settle(host));
        assert.equal(docs.length, 1);
        assert.equal(docs[0].wifiPort, 27186);

        await host.push(goldenSnapshot('minimal'));
        await port.fill('80');
        await page.keyboard.press('Enter');
        assert.deepEqual(await settle(host), []);
        assert.equal(await port.inputValue(), '27185');
        await page.context().close();
    });

    test('a snapshot arriving mid-typing keeps the text, the focus and the caret', async () => {
        const { page, host } = await openPage(browser, { snapshot: goldenSnapshot('minimal') });
        await tab(page, 'advanced');
        const field = page.locator('input[data-key="injectDisplay"]');
        await field.click();
        await page.keyboard.type('\\\\.\\DISP');
        await page.keyboard.press('ArrowLeft');
        await host.push();
        assert.equal(await field.inputValue(), '\\\\.\\DISP');
        const where = await page.evaluate(() => [document.activeElement.dataset.key,
                                                document.activeElement.selectionStart]);
        assert.deepEqual(where, ['injectDisplay', 7]);
        assert.deepEqual(await settle(host), []);
        await page.context().close();
    });

    test('the restart banner names what changed and goes when it is changed back', async () => {
        const { page, host } = await openPage(browser, { snapshot: goldenSnapshot('minimal') });
        assert.equal(await page.isHidden('#restartbanner'), true);
        await tab(page, 'connection');
        await page.click('[data-row="wifi"] .switch');
        assert.equal(await page.textContent('#restarttext'),
                     en.IDS_SET_RESTART_CHANGED.replace('%1', en.IDS_SET_WIFI_SHORT));
        await page.click('[data-row="wifi"] .switch');
        assert.equal(await page.isHidden('#restartbanner'), true);
        // A key without a row shows as the key; the golden "full" has three changes.
        const changed = goldenSnapshot('minimal');
        changed.settings.pairing = true;
        await host.push(changed);
        assert.match(await page.textContent('#restarttext'), /Changed: pairing\./);
        await host.push(goldenSnapshot('full'));
        assert.equal(await page.textContent('#restarttext'), en.IDS_SET_RESTART_CHANGED.replace(
            '%1', [en.IDS_SET_WIFI_SHORT, en.IDS_SET_WIFI_PORT_LABEL, en.IDS_SET_LANGUAGE_SHORT]
                .join(en.IDS_LIST_SEP)));
        await page.context().close();
    });

    test('a host row sends its tag and follows the host when the change did not take', async () => {
        const { page, host } = await openPage(browser, { snapshot: goldenSnapshot('minimal') });
        host.answer = (message, snapshot) => { if (message === 'A1') snapshot.autostart = false; };
        await page.click('[data-row="autostart"] .switch');
        await until(() => host.messages.includes('A1'), 'A1');
        await until(async () => !(await page.isChecked('input[data-key="autostart"]')), 'the switch back');
        assert.deepEqual(await settle(host), ['A1']);
        await page.context().close();
    });

    test('devices: shown by name, renamed, forgotten, and an edit ends with its device', async () => {
        const { page, host } = await openPage(browser, { snapshot: goldenSnapshot('full') });
        await tab(page, 'pairing');
        const names = await page.locator('#devices .name').allTextContents();
        assert.deepEqual(names, ['Studio tablet', '"><b>x',
                                 "<img src=x onerror=chrome.webview.postMessage('X')>"]);
        await page.locator('#devices .device').nth(0).getByText(en.IDS_SET_RENAME).click();
        const input = page.locator('#rename-input');
        assert.equal(await input.inputValue(), 'Studio tablet');
        await input.fill('  Desk\u0007 pad  ');
        await page.keyboard.press('Enter');
        assert.deepEqual(await settle(host), ['RQm9va3NfYW5kX3BlbnM\tDesk pad']);

        await page.locator('#devices .device').nth(2).getByText(en.IDS_SET_FORGET).click();
        assert.deepEqual(await settle(host), ['FaG9zdGlsZQ']);

        await page.locator('#devices .device').nth(2).getByText(en.IDS_SET_RENAME).click();
        assert.equal(await input.count(), 1);
        const without = goldenSnapshot('full');
        without.paired.pop();
        await host.push(without);
        assert.equal(await input.count(), 0);
        await page.context().close();
    });

    test('outside text is shown as text and creates no element', async () => {
        const snapshot = goldenSnapshot('full');
        const { page, host, requests } = await openPage(browser, { snapshot });
        await tab(page, 'pairing');
        assert.equal(await page.locator('#devices img, #devices b, #nettext img').count(), 0);
        assert.equal(await page.locator('img').count(), 0);
        const banner = await page.textContent('#nettext');
        assert.ok(banner.includes('“</script><img src=x>”'), banner);
        assert.ok(banner.includes('“Café "Free" \\ Wi-Fi\u0001”'), banner);
        assert.deepEqual(await settle(host), []);
        assert.deepEqual(requests, []);
        await page.context().close();
    });

    test('the network banner uses the plural form and quotes and joins the names', async () => {
        const snapshot = goldenSnapshot('minimal');
        snapshot.network.publicNetworks = ['Home'];
        const { page, host } = await openPage(browser, { snapshot });
        assert.equal(await page.textContent('#nettext'),
                     en.IDS_SET_NETBANNER_N_ONE.replace('%1', '“Home”'));
        snapshot.network.publicNetworks = ['Home', 'Office'];
        await host.push(snapshot);
        assert.equal(await page.textContent('#nettext'),
                     en.IDS_SET_NETBANNER_N_OTHER.replace('%1', '“Home” and “Office”'));
        await page.click('#netbanner button');
        assert.deepEqual(await settle(host), ['N']);
        await page.context().close();
    });

    test('the copy button tells the outcome for a while', async () => {
        const { page, host } = await openPage(browser, { snapshot: goldenSnapshot('minimal'), clock: true });
        await page.click('#copy');
        await until(async () => (await page.textContent('#copy')) === en.IDS_SET_COPIED, 'copied');
        await page.clock.runFor(2400);
        assert.equal(await page.textContent('#copy'), en.IDS_SET_COPIED);
        await page.clock.runFor(200);
        assert.equal(await page.textContent('#copy'), en.IDS_SET_COPY_SUPPORT);
        host.copyOk = false;
        await page.click('#copy');
        await until(async () => (await page.textContent('#copy')) === en.IDS_SET_COPY_FAILED, 'failed');
        await page.clock.runFor(4900);
        assert.equal(await page.textContent('#copy'), en.IDS_SET_COPY_FAILED);
        await page.clock.runFor(200);
        assert.equal(await page.textContent('#copy'), en.IDS_SET_COPY_SUPPORT);
        assert.deepEqual(host.take(), ['C', 'C']);
        await page.context().close();
    });

    test('without strings the names show and each missing name is reported once', async () => {
        const { page, host } = await openPage(browser, { strings: null, snapshot: goldenSnapshot('full') });
        assert.equal(await page.textContent('#title'), 'IDS_SET_STARTUP_TITLE');
        await host.push();
        await host.push();
        const missing = (await settle(host)).filter(m => m.startsWith('Emissing string '));
        assert.ok(missing.includes('Emissing string IDS_SET_STARTUP_TITLE'));
        assert.equal(new Set(missing).size, missing.length);
        await page.context().close();
    });

    test('about: links are buttons that send keys, and the language list commits on change only', async () => {
        const { page, host } = await openPage(browser, { snapshot: goldenSnapshot('full') });
        await tab(page, 'about');
        assert.equal(await page.locator('a').count(), 0);
        await page.click('button[data-link="privacy"]');
        assert.deepEqual(await settle(host), ['Uprivacy']);
        await tab(page, 'startup');
        await page.focus('select[data-key="language"]');
        await page.keyboard.press('Tab');
        assert.deepEqual(await settle(host), []);
        await page.selectOption('select[data-key="language"]', 'ja-JP');
        const docs = documents(await settle(host));
        assert.equal(docs.length, 1);
        assert.equal(docs[0].language, 'ja-JP');
        await page.context().close();
    });

    test("the page's own policy refuses remote content and form navigation", async () => {
        // A server on the loopback address that the page must never reach.
        let hits = 0;
        const server = createServer((request, response) => { ++hits; response.end('x'); });
        await new Promise(r => server.listen(0, '127.0.0.1', r));
        const origin = `http://127.0.0.1:${server.address().port}`;
        const { page } = await openPage(browser, { snapshot: goldenSnapshot('minimal') });
        const violations = await page.evaluate(async origin => {
            const seen = [];
            document.addEventListener('securitypolicyviolation', e => seen.push(e.effectiveDirective));
            const img = document.createElement('img');
            img.src = origin + '/x.png';
            document.body.appendChild(img);
            const form = document.createElement('form');
            form.action = origin + '/';
            form.method = 'post';
            document.body.appendChild(form);
            form.submit();
            await fetch(origin + '/f').catch(() => {});
            await new Promise(r => setTimeout(r, 200));
            return seen;
        }, origin);
        assert.ok(violations.includes('img-src'), violations.join());
        assert.ok(violations.includes('form-action'), violations.join());
        assert.ok(violations.includes('connect-src'), violations.join());
        assert.equal(page.url(), 'about:blank');
        assert.equal(hits, 0);
        await page.context().close();
        server.close();
    });
});
