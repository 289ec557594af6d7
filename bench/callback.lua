-- wrk script: data callbacks, counting the answers that said "stored" (201).
-- Each request is another reading (its own time), so that none is taken for a retry of an
-- earlier one and answered without being stored.
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"

local threads = {}

function setup(thread)
  thread:set("id", #threads)
  table.insert(threads, thread)
end

function init(args)
  created = 0
  others = 0
  sent = 0
end

function request()
  sent = sent + 1
  return wrk.format(nil, nil, nil, string.format(
    '{"device":"1A2B3C","data":"0201","time":%d,"snr":"1.0"}', id * 1000000000 + sent))
end

function response(status, headers, body)
  if status == 201 then created = created + 1 else others = others + 1 end
end

function done(summary, latency, requests)
  local c, o = 0, 0
  for _, t in ipairs(threads) do
    c = c + t:get("created")
    o = o + t:get("others")
  end
  io.write(string.format("RESULT created=%d others=%d rate=%.0f p50_ms=%.2f p99_ms=%.2f\n",
    c, o, c / (summary.duration / 1e6), latency:percentile(50) / 1000,
    latency:percentile(99) / 1000))
end
