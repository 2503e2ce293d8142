// Speech models and their downloads.

export interface Model {
  name: string;
  engine: 'whisper' | 'parakeet';
  repo: string;
  files: string[];
  size_mb: number;
  multilingual: boolean;
}

export interface ModelProgress {
  name: string;
  downloaded: number;
  total: number | null;
}
