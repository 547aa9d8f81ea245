// Type declarations for the ES module entry: the same as for require().

/// <reference types="node" />

export * from './index.cjs';
