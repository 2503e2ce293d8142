// The transcripts folder.

export interface StorageInfo {
  dir: string;
  display: string;
}
