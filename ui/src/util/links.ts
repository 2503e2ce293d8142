// Addresses the page opens or shows, and the kind of file path it tells apart.

/** The maker's web site. */
export const siteUrl = 'https://nimbrel.app';

export function docsUrl(slug: string): string {
  return `${siteUrl}/docs/${slug}`;
}

export const consentUrl = `${siteUrl}/recording-consent`;

export const defaultMcpPort = 8730;
export const defaultMcpUrl = `http://127.0.0.1:${defaultMcpPort}/mcp`;

/** Markdown outputs open in the viewer. */
export function isMarkdownPath(path: string): boolean {
  return /\.(md|markdown)$/i.test(path);
}
