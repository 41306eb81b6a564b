// Peers of the engine benchmarks: Yjs, Loro and Automerge fold the same
// workload file as bench/synccore/bench_engine (see bench/synccore/workload.h).
//
//   node engine_peers.mjs <workload.json> [yjs|loro|automerge ...]
//
// Records are a map of maps (record id -> field -> value); every value is a
// register (Automerge: ImmutableString). Each of our changes is one
// transaction/commit on a writer document, exported as one update; the timed
// part applies the remote updates to a reader document. One warm-up, then
// REPS (default 5) measured runs; the median is printed in milliseconds, one
// JSON line per peer and workload. S1 times applying and materialising the
// whole document (toRecords); the digest of its values (SHA-256 over sorted
// "record\tfield\tvalue" lines, the one bench_engine prints for our side) is
// computed after the clock stops, so neither side pays for the benchmark's
// own check.
import { readFileSync } from 'node:fs';
import { createHash } from 'node:crypto';
import { performance } from 'node:perf_hooks';

const REPS = Number(process.env.REPS || 5);
const [, , path, ...wanted] = process.argv;
const W = JSON.parse(readFileSync(path, 'utf8'));

function median(xs) {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.floor(s.length / 2)];
}

// `check`, when given, gets each run's result after its time was taken.
function measure(setup, run, check = () => {}) {
  const times = [];
  for (let i = 0; i <= REPS; i++) {
    const ctx = setup();
    const t0 = performance.now();
    const result = run(ctx);
    const t = performance.now() - t0;
    check(result);
    if (i > 0) times.push(t);
  }
  return median(times);
}

function valueDigest(records) {
  const lines = [];
  for (const [rec, fields] of Object.entries(records)) {
    for (const [field, value] of Object.entries(fields)) {
      lines.push(`${rec}\t${field}\t${String(value)}`);
    }
  }
  lines.sort();
  return createHash('sha256').update(lines.join('\n')).digest('hex');
}

// Each peer: fresh(), write(doc, batches) -> updates, apply(doc, updates),
// toRecords(doc), fork(doc).
async function loadPeers() {
  const peers = {};
  {
    const Y = await import('yjs');
    peers.yjs = {
      fresh: () => new Y.Doc(),
      write(doc, batches) {
        const out = [];
        const onUpdate = (u) => out.push(u);
        doc.on('update', onUpdate);
        const records = doc.getMap('records');
        for (const batch of batches) {
          doc.transact(() => {
            for (const op of batch) {
              let r = records.get(op.record);
              if (!r) {
                r = new Y.Map();
                records.set(op.record, r);
              }
              r.set(op.field, op.value);
            }
          });
        }
        doc.off('update', onUpdate);
        return out;
      },
      apply(doc, updates) {
        for (const u of updates) Y.applyUpdate(doc, u);
      },
      toRecords: (doc) => doc.getMap('records').toJSON(),
      fork(doc) {
        const d = new Y.Doc();
        Y.applyUpdate(d, Y.encodeStateAsUpdate(doc));
        return d;
      },
    };
  }
  {
    const { LoroDoc, LoroMap } = await import('loro-crdt');
    peers.loro = {
      fresh: () => new LoroDoc(),
      write(doc, batches) {
        const out = [];
        const records = doc.getMap('records');
        for (const batch of batches) {
          const from = doc.oplogVersion();
          for (const op of batch) {
            let r = records.get(op.record);
            if (!r) r = records.setContainer(op.record, new LoroMap());
            r.set(op.field, op.value);
          }
          doc.commit();
          out.push(doc.export({ mode: 'update', from }));
        }
        return out;
      },
      apply(doc, updates) {
        // Delivered like our packets: at most 200 changes at a time.
        for (let i = 0; i < updates.length; i += 200) doc.importBatch(updates.slice(i, i + 200));
      },
      toRecords: (doc) => doc.toJSON().records,
      fork: (doc) => doc.fork(),
    };
  }
  {
    const A = await import('@automerge/automerge');
    const Str = A.ImmutableString || A.RawString;
    peers.automerge = {
      fresh: () => A.from({ records: {} }),
      write(doc, batches) {
        const out = [];
        let d = doc.doc;
        for (const batch of batches) {
          const before = d;
          d = A.change(d, (x) => {
            for (const op of batch) {
              if (!x.records[op.record]) x.records[op.record] = {};
              x.records[op.record][op.field] = new Str(op.value);
            }
          });
          out.push(A.getChanges(before, d));
        }
        doc.doc = d;
        return out;
      },
      apply(doc, updates) {
        // Delivered like our packets: at most 200 changes at a time.
        let d = doc.doc;
        for (let i = 0; i < updates.length; i += 200) {
          [d] = A.applyChanges(d, updates.slice(i, i + 200).flat());
        }
        doc.doc = d;
      },
      toRecords: (doc) => JSON.parse(JSON.stringify(doc.doc.records)),
      fork: (doc) => ({ doc: A.clone(doc.doc) }),
    };
    // Automerge documents are values: wrap them so the interface matches.
    const fresh = peers.automerge.fresh;
    const base = A.from({ records: {} });
    peers.automerge.fresh = () => ({ doc: A.clone(base) });
    void fresh;
  }
  return peers;
}

const peers = await loadPeers();
for (const name of wanted.length ? wanted : Object.keys(peers)) {
  const p = peers[name];
  // The S1 updates, made once by a writer.
  const writer = p.fresh();
  const s1 = p.write(writer, W.s1);
  let digest = '';
  const s1ms = measure(
    () => p.fresh(),
    (doc) => {
      p.apply(doc, s1);
      return p.toRecords(doc);
    },
    (records) => {
      digest = valueDigest(records);
    },
  );
  console.log(JSON.stringify({ peer: name, workload: 'S1', ms: s1ms, digest }));

  const reader = p.fresh();
  p.apply(reader, s1);
  const s3a = p.write(p.fork(writer), [W.s3a]);
  const s3b = p.write(p.fork(writer), W.s3b);
  console.log(JSON.stringify({ peer: name, workload: 'S3a',
    ms: measure(() => p.fork(reader), (doc) => p.apply(doc, s3a)) }));
  console.log(JSON.stringify({ peer: name, workload: 'S3b',
    ms: measure(() => p.fork(reader), (doc) => p.apply(doc, s3b)) }));

  const left = p.fork(reader);
  p.write(left, W.s4aLeft);
  const right = p.write(p.fork(reader), W.s4aRight);
  console.log(JSON.stringify({ peer: name, workload: 'S4a',
    ms: measure(() => p.fork(left), (doc) => p.apply(doc, right)) }));

  // Each replica starts from the change that created task 0 (enough for its
  // edit to be concurrent with the others), so that forking stays cheap.
  const small = p.fresh();
  p.apply(small, [s1[0]]);
  const many = [];
  for (let i = 0; i < W.s4b.length; i++) many.push(...p.write(p.fork(small), [W.s4b[i]]));
  console.log(JSON.stringify({ peer: name, workload: 'S4b',
    ms: measure(() => p.fork(reader), (doc) => p.apply(doc, many)) }));
}
