<?php
// A client of the gateway on PHP's SoapClient in WSDL mode: the WSDL URL is the only argument,
// and the calls go to the address it names.
//
// Driven by soap_toolkits_test.py: each line on stdin is one call, the method then
// key=value fields separated by tabs (a repeated key is a list; @persist and @handle are the
// method element's attributes); each call answers one JSON line on stdout:
//   {"ok":true,"content":["<TABLE ...>...</TABLE>..."]}      the XML inside Success
//   {"ok":false,"fault":{"code":..,"string":..,"detail":..}}  a SOAP fault
//   {"ok":false,"error":".."}                                 anything else
//
// SoapClient keys an element and an attribute of the same name alike, so handle and @handle
// are both the one value 'handle' (sent as the attribute and as the element).

const LISTS = ['filter'];

// The text of a fault detail: a string, or the detail entries SoapClient made objects of.
function text_of($value)
{
    if (is_scalar($value)) {
        return (string)$value;
    }
    $text = '';
    foreach ((array)$value as $item) {
        $text .= text_of($item);
    }
    return $text;
}

function answer($value)
{
    echo json_encode($value, JSON_UNESCAPED_SLASHES | JSON_UNESCAPED_UNICODE), "\n";
}

try {
    $client = new SoapClient($argv[1], ['cache_wsdl' => WSDL_CACHE_NONE]);
} catch (Throwable $e) {
    answer(['ok' => false, 'error' => 'WSDL not loaded: ' . $e->getMessage()]);
    exit(1);
}

while (($line = fgets(STDIN)) !== false) {
    $line = rtrim($line, "\r\n");
    if ($line === '') {
        continue;
    }
    $parts = explode("\t", $line);
    $method = array_shift($parts);
    $args = [];
    foreach ($parts as $field) {
        [$key, $value] = explode('=', $field, 2);
        $key = ltrim($key, '@');
        if (in_array($key, LISTS, true)) {
            $args[$key][] = $value;
        } else {
            $args[$key] = $value;
        }
    }
    try {
        $result = $client->__soapCall($method, [$args]);
        // Success's open content arrives as the XML text of its elements.
        $content = isset($result->any) ? [$result->any] : [];
        answer(['ok' => true, 'content' => $content]);
    } catch (SoapFault $fault) {
        // A fault of the gateway keeps its code as written (SOAP-ENV:Client); SoapClient's own
        // failures have a bare code (HTTP: no connection; Client: no SOAP answer, ...).
        if (isset($fault->faultcode) && strpos($fault->faultcode, ':') !== false) {
            $detail = isset($fault->detail) ? text_of($fault->detail) : null;
            answer(['ok' => false, 'fault' => ['code' => $fault->faultcode,
                'string' => $fault->faultstring, 'detail' => $detail]]);
        } else {
            answer(['ok' => false, 'error' => 'SoapFault ' . ($fault->faultcode ?? '') . ': '
                . $fault->getMessage()]);
        }
    } catch (Throwable $e) {
        answer(['ok' => false, 'error' => get_class($e) . ': ' . $e->getMessage()]);
    }
}
