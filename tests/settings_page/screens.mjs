// Pictures of the settings page for a person to look at: the golden snapshot rendered by headless
// Chromium in the dark and the light theme, a few sections each, as PNG files in the given folder.
//   node tests/settings_page/screens.mjs build/screens
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { goldenSnapshot, launchBrowser, openPage } from './harness.mjs';

const out = process.argv[2] || 'build/screens';
mkdirSync(out, { recursive: true });
const browser = await launchBrowser();
try {
    for (const theme of ['dark', 'light']) {
        const { page, context } = await openPage(browser, { snapshot: goldenSnapshot('full'),
                                                            colorScheme: theme });
        for (const section of ['startup', 'pen', 'connection', 'pairing', 'advanced', 'about']) {
            await page.click(`nav button[data-section="${section}"]`);
            if (section === 'pairing') await page.locator('#devices').scrollIntoViewIfNeeded();
            const file = join(out, `settings-page-${section}-${theme}.png`);
            await page.screenshot({ path: file });
            console.log(`[screens] ${file}`);
        }
        await context.close();
    }
} finally {
    await browser.close();
}
