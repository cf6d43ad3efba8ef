import { describe, expect, it, vi } from "vitest";
import { shell } from "../../test/shellDouble";
import { openExternal, openInAppBrowser, openLink } from "./links";

describe("links on the desktop shell", () => {
  const rows = [
    { name: "https opens in the system browser", open: openExternal, url: "https://example.com/", calls: [{ url: "https://example.com/" }] },
    { name: "http too", open: openExternal, url: "http://localhost:3000/", calls: [{ url: "http://localhost:3000/" }] },
    { name: "mailto is ignored", open: openExternal, url: "mailto:someone@example.com", calls: [] },
    { name: "a file address is ignored", open: openExternal, url: "file:///etc/passwd", calls: [] },
    { name: "a capitalised scheme is not a web address", open: openExternal, url: "HTTPS://example.com/", calls: [] },
    { name: "openLink on a computer is openExternal", open: openLink, url: "https://example.com/", calls: [{ url: "https://example.com/" }] },
    { name: "openLink ignores other schemes", open: openLink, url: "javascript:alert(1)", calls: [] },
    {
      name: "openInAppBrowser asks for the in-app browser",
      open: openInAppBrowser,
      url: "https://example.com/",
      calls: [{ url: "https://example.com/", with: "inAppBrowser" }],
    },
    { name: "openInAppBrowser ignores other schemes", open: openInAppBrowser, url: "ftp://example.com/", calls: [] },
  ];

  it.each(rows)("$name", async ({ open, url, calls }) => {
    const double = shell();
    double.handle("plugin:opener|open_url", () => null);
    const windowOpen = vi.spyOn(window, "open").mockReturnValue(null);
    await open(url);
    expect(double.callsOf("plugin:opener|open_url")).toEqual(calls);
    expect(windowOpen).not.toHaveBeenCalled();
  });

  it("passes the opener's failure to the caller", async () => {
    shell().handle("plugin:opener|open_url", () => {
      throw "Command plugin:opener|open_url not allowed by ACL";
    });
    await expect(openExternal("https://example.com/")).rejects.toBe("Command plugin:opener|open_url not allowed by ACL");
  });
});
