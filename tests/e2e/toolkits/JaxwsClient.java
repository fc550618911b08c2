// A client of the gateway on the JAX-WS classes that wsimport generates from the served WSDL
// (package orvane.listsit, from the namespace urn:orvane:listsit). The service is created with
// its generated constructor, so it reads the WSDL wsimport was given and posts to the address
// that WSDL names.
//
// Driven by soap_toolkits_test.py: each line on stdin is one call, the method then
// key=value fields separated by tabs (a repeated key is a list; @persist and @handle are the
// method element's attributes); each call answers one JSON line on stdout:
//   {"ok":true,"content":["<TABLE ...>...</TABLE>", ...]}    the elements inside Success
//   {"ok":false,"fault":{"code":..,"string":..,"detail":..}}  a SOAP fault
//   {"ok":false,"error":".."}                                 anything else
import java.io.BufferedReader;
import java.io.InputStreamReader;
import java.io.PrintStream;
import java.io.StringWriter;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import javax.xml.namespace.QName;
import javax.xml.soap.Detail;
import javax.xml.soap.SOAPFault;
import javax.xml.transform.OutputKeys;
import javax.xml.transform.Transformer;
import javax.xml.transform.TransformerFactory;
import javax.xml.transform.dom.DOMSource;
import javax.xml.transform.stream.StreamResult;
import javax.xml.ws.soap.SOAPFaultException;
import orvane.listsit.GatewayPortType;
import orvane.listsit.OrvaneGateway;
import orvane.listsit.QXAlertRequest;
import orvane.listsit.QXGetRequest;
import orvane.listsit.QXSQLRequest;
import orvane.listsit.StatusChangeRequest;
import orvane.listsit.Success;
import org.w3c.dom.Element;

public final class JaxwsClient {
    private final GatewayPortType port;
    private final Transformer serializer;

    private JaxwsClient() throws Exception {
        port = new OrvaneGateway().getGatewayPort();
        serializer = TransformerFactory.newInstance().newTransformer();
        serializer.setOutputProperty(OutputKeys.OMIT_XML_DECLARATION, "yes");
    }

    static String json(String text) {
        if (text == null) return "null";
        StringBuilder out = new StringBuilder("\"");
        for (char c : text.toCharArray()) {
            switch (c) {
                case '"': out.append("\\\""); break;
                case '\\': out.append("\\\\"); break;
                case '\n': out.append("\\n"); break;
                case '\r': out.append("\\r"); break;
                case '\t': out.append("\\t"); break;
                default:
                    if (c < 0x20) out.append(String.format("\\u%04x", (int) c));
                    else out.append(c);
            }
        }
        return out.append('"').toString();
    }

    static String one(Map<String, List<String>> fields, String key) {
        List<String> values = fields.get(key);
        return values == null ? null : values.get(0);
    }

    static List<String> all(Map<String, List<String>> fields, String key) {
        List<String> values = fields.get(key);
        return values == null ? new ArrayList<>() : values;
    }

    private Success invoke(String method, Map<String, List<String>> fields) {
        switch (method) {
            case "QX_Get": {
                QXGetRequest req = new QXGetRequest();
                req.setTable(one(fields, "table"));
                req.setTarget(one(fields, "target"));
                req.getFilter().addAll(all(fields, "filter"));
                req.setPersistRequest(one(fields, "PersistRequest"));
                req.setHandle(one(fields, "handle"));
                req.setPersist(one(fields, "@persist"));
                req.setHandleAttribute(one(fields, "@handle"));
                return port.qxGet(req);
            }
            case "QX_SQL": {
                QXSQLRequest req = new QXSQLRequest();
                req.setSql(one(fields, "sql"));
                req.setTable(one(fields, "table"));
                return port.qxSQL(req);
            }
            case "QX_Alert": {
                QXAlertRequest req = new QXAlertRequest();
                req.setName(one(fields, "name"));
                req.setSource(one(fields, "source"));
                req.setItem(one(fields, "item"));
                req.setData(one(fields, "data"));
                return port.qxAlert(req);
            }
            case "QX_Reset": {
                StatusChangeRequest req = new StatusChangeRequest();
                req.setName(one(fields, "name"));
                req.setSource(one(fields, "source"));
                req.setItem(one(fields, "item"));
                return port.qxReset(req);
            }
            default:
                throw new IllegalArgumentException("unknown method " + method);
        }
    }

    private String call(String method, Map<String, List<String>> fields) {
        try {
            Success success = invoke(method, fields);
            StringBuilder out = new StringBuilder("{\"ok\":true,\"content\":[");
            boolean first = true;
            // Success is mixed open content: the elements come as DOM elements, between texts.
            for (Object item : success.getContent()) {
                if (!(item instanceof Element)) continue;
                StringWriter text = new StringWriter();
                serializer.transform(new DOMSource((Element) item), new StreamResult(text));
                if (!first) out.append(',');
                out.append(json(text.toString()));
                first = false;
            }
            return out.append("]}").toString();
        } catch (SOAPFaultException e) {
            SOAPFault fault = e.getFault();
            QName code = fault.getFaultCodeAsQName();
            Detail detail = fault.getDetail();
            return "{\"ok\":false,\"fault\":{\"code\":" + json("{" + code.getNamespaceURI() + "}" + code.getLocalPart())
                + ",\"string\":" + json(fault.getFaultString())
                + ",\"detail\":" + json(detail == null ? null : detail.getTextContent()) + "}}";
        } catch (Exception e) {
            return "{\"ok\":false,\"error\":" + json(e.toString()) + "}";
        }
    }

    public static void main(String[] args) throws Exception {
        PrintStream out = new PrintStream(System.out, true, "UTF-8");
        JaxwsClient client;
        try {
            client = new JaxwsClient();
        } catch (Exception e) {
            out.println("{\"ok\":false,\"error\":" + json("service not created: " + e) + "}");
            System.exit(1);
            return;
        }
        BufferedReader in = new BufferedReader(new InputStreamReader(System.in, StandardCharsets.UTF_8));
        String line;
        while ((line = in.readLine()) != null) {
            if (line.isEmpty()) continue;
            String[] parts = line.split("\t", -1);
            Map<String, List<String>> fields = new LinkedHashMap<>();
            for (int i = 1; i < parts.length; i++) {
                int eq = parts[i].indexOf('=');
                if (eq < 0) continue;
                fields.computeIfAbsent(parts[i].substring(0, eq), k -> new ArrayList<>())
                    .add(parts[i].substring(eq + 1));
            }
            out.println(client.call(parts[0], fields));
        }
    }
}
