// The schema library as this page uses it. Its compiled fast path builds functions from strings,
// which the page's content security policy refuses (and reports); it is switched off before any
// schema is made, so every schema takes the interpreted path.

import { z } from "zod";

z.config({ jitless: true });

export { z };
