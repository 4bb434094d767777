import type { IncomingHttpHeaders } from 'node:http';

export interface FeedbackPart {
  name?: string;
  filename?: string;
  type?: string;
  content: Buffer;
}

export interface FeedbackRequest {
  method?: string;
  path?: string;
  headers: IncomingHttpHeaders;
  parts: FeedbackPart[];
}

export interface FeedbackReply {
  status: number;
  body?: string;
  location?: string;
}

export interface FeedbackService {
  url: string;
  requests: FeedbackRequest[];
  replies: FeedbackReply[];
  close(): Promise<void>;
}

export function startFeedbackService(options?: { port?: number; replies?: FeedbackReply[] }): Promise<FeedbackService>;
