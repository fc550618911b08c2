-- wrk script of bench/soak.sh: each connection's requests cycle through a plain QX_Get, a
-- persistent QX_Get (kept by the gateway until it expires) and the status methods
-- QX_Alert, QX_Acknowledge and QX_Reset on one situation. The script's argument (after "--")
-- is the pause in milliseconds each connection makes before its next request (0 or none:
-- none). An answer below 400 that is not a 200 or that holds a SOAP fault counts as an
-- error; done() prints "soak-errors N" with the sum of all threads (wrk's own counts of
-- answers of 400 and above and of socket errors are added by the script).
local function envelope(body)
  return '<SOAP-ENV:Envelope xmlns:SOAP-ENV="http://schemas.xmlsoap.org/soap/envelope/">' ..
    '<SOAP-ENV:Body>' .. body .. '</SOAP-ENV:Body></SOAP-ENV:Envelope>'
end
local get = '<QX_Get><table>OLNX.CPUUSE</table><target>web01.lnx</target></QX_Get>'
local situation = '<name>Linux_CPU_Busy_Crit</name><source>web01.lnx</source>'
local bodies = {
  envelope(get),
  envelope('<QX_Get persist="yes"><table>OLNX.CPUUSE</table><target>web01.lnx</target></QX_Get>'),
  envelope(get),
  envelope('<QX_Alert>' .. situation .. '<type>sampled</type><data>soak</data></QX_Alert>'),
  envelope(get),
  envelope('<QX_Acknowledge>' .. situation .. '<expire>1</expire></QX_Acknowledge>'),
  envelope(get),
  envelope('<QX_Reset>' .. situation .. '</QX_Reset>'),
}
local headers = { ["Content-Type"] = "text/xml; charset=utf-8" }

local threads = {}
function setup(thread)
  table.insert(threads, thread)
end

local n = 0
local pause = 0
errors = 0
function init(args)
  pause = tonumber(args[1]) or 0
end

function delay()
  return pause
end

function request()
  n = n % #bodies + 1
  return wrk.format("POST", nil, headers, bodies[n])
end

-- wrk counts answers of 400 and above itself; this counts the rest that are not a clean 200.
function response(status, _, body)
  if status < 400 and (status ~= 200 or string.find(body, "Fault", 1, true)) then
    errors = errors + 1
  end
end

function done()
  local sum = 0
  for _, thread in ipairs(threads) do
    sum = sum + thread:get("errors")
  end
  io.write(string.format("soak-errors %d\n", sum))
end
