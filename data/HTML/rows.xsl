<?xml version="1.0" encoding="UTF-8"?>
<!-- Renders an answer of the gateway's GET actions (query string xsl=rows.xsl) as an HTML
     page: the request's parameters, then each TABLE as an HTML table of its rows, the
     situation events of the action "events" as a table of events with their managed
     objects, the tables carried in a parsed RESULTS column inside their cell, the error
     of a missing file and the error that ends an answer cut short after its first rows, and
     what a status method did. Timestamps, status letters and an acknowledgement's expiry are
     shown as a person reads them, the raw value on hover. Elements are matched by local name,
     so the same sheet also renders rows inside a SOAP answer or an export. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:output method="html" encoding="UTF-8" indent="yes" doctype-system="about:legacy-compat"/>

  <xsl:template match="/">
    <html lang="en">
      <head>
        <title>Gateway answer</title>
        <link rel="icon" href="favicon.svg" type="image/svg+xml"/>
        <link rel="stylesheet" href="orvane.css"/>
      </head>
      <body>
        <header class="bar">
          <h1>Gateway answer</h1>
          <nav><a href="default.htm">Gateway</a> <a href="query.htm">Query form</a> <a href="kshhsoap.htm">SOAP console</a></nav>
        </header>
        <main>
          <xsl:apply-templates select="//*[local-name()='PARMS']"/>
          <xsl:for-each select="//*[local-name()='TABLE'][not(ancestor::*[local-name()='TABLE'])]">
            <xsl:apply-templates select="."/>
          </xsl:for-each>
          <!-- An answer that failed after its first rows were sent ends with its error. -->
          <xsl:for-each select="/*[local-name()='REQUEST']/*[local-name()='error']">
            <p class="error">The answer stops here: <xsl:value-of select="."/></p>
          </xsl:for-each>
          <xsl:if test="not(//*[local-name()='TABLE']) and not(//*[local-name()='error'])">
            <p class="note">The answer holds no table.</p>
          </xsl:if>
        </main>
      </body>
    </html>
  </xsl:template>

  <!-- The query items of the request, and the error of a missing file. -->
  <xsl:template match="*[local-name()='PARMS']">
    <xsl:for-each select="*[local-name()='error']">
      <p class="error"><xsl:value-of select="."/></p>
    </xsl:for-each>
    <xsl:if test="*[local-name()!='error']">
      <section>
        <h2>Request</h2>
        <table class="parms">
          <xsl:for-each select="*[local-name()!='error']">
            <tr><th><xsl:value-of select="local-name()"/></th><td><xsl:value-of select="."/></td></tr>
          </xsl:for-each>
        </table>
      </section>
    </xsl:if>
  </xsl:template>

  <!-- One table of rows, or of situation events. -->
  <xsl:template match="*[local-name()='TABLE']">
    <xsl:variable name="data" select="*[local-name()='DATA']"/>
    <section class="result">
      <h2>
        <xsl:value-of select="*[local-name()='OBJECT']"/>
        <xsl:text> </xsl:text>
        <span class="tablename"><xsl:value-of select="@name"/></span>
        <xsl:if test="@handle"><span class="handle"> handle <xsl:value-of select="@handle"/></span></xsl:if>
      </h2>
      <xsl:for-each select="*[local-name()='MESSAGE']">
        <p class="note"><xsl:value-of select="."/></p>
      </xsl:for-each>
      <xsl:choose>
        <xsl:when test="$data/*[local-name()='Situation']">
          <xsl:call-template name="events">
            <xsl:with-param name="events" select="$data/*[local-name()='Situation']"/>
          </xsl:call-template>
        </xsl:when>
        <xsl:when test="$data/*[local-name()='ROW']">
          <xsl:call-template name="rows">
            <xsl:with-param name="rows" select="$data/*[local-name()='ROW']"/>
          </xsl:call-template>
        </xsl:when>
        <xsl:otherwise>
          <p class="note">No rows.</p>
        </xsl:otherwise>
      </xsl:choose>
    </section>
  </xsl:template>

  <!-- Rows: the columns of the first row give the heading; a Title element (the catalog
       title of a system table row) is shown as a last column. -->
  <xsl:template name="rows">
    <xsl:param name="rows"/>
    <xsl:variable name="heads" select="$rows[1]/*[local-name()!='Title']"/>
    <p class="count"><xsl:value-of select="count($rows)"/> row(s)</p>
    <table class="rows">
      <thead>
        <tr>
          <xsl:for-each select="$heads"><th><xsl:value-of select="local-name()"/></th></xsl:for-each>
          <xsl:if test="$rows/*[local-name()='Title']"><th>Title</th></xsl:if>
        </tr>
      </thead>
      <tbody>
        <xsl:for-each select="$rows">
          <tr>
            <xsl:for-each select="*[local-name()!='Title']">
              <td>
                <xsl:if test="@dt='number'"><xsl:attribute name="class">num</xsl:attribute></xsl:if>
                <xsl:choose>
                  <xsl:when test="*">
                    <xsl:for-each select="*[local-name()='PREDICATE']">
                      <div class="predicate"><xsl:value-of select="."/></div>
                    </xsl:for-each>
                    <xsl:apply-templates select="*[local-name()='TABLE']"/>
                  </xsl:when>
                  <xsl:otherwise>
                    <xsl:call-template name="value">
                      <xsl:with-param name="value" select="string(.)"/>
                      <xsl:with-param name="column" select="local-name()"/>
                      <xsl:with-param name="status" select="string(../*[local-name()='Status' or local-name()='DELTASTAT'])"/>
                    </xsl:call-template>
                  </xsl:otherwise>
                </xsl:choose>
              </td>
            </xsl:for-each>
            <xsl:if test="../*/*[local-name()='Title']">
              <td><xsl:value-of select="*[local-name()='Title']"/></td>
            </xsl:if>
          </tr>
        </xsl:for-each>
      </tbody>
    </table>
  </xsl:template>

  <!-- Situation events: one line per event, its managed objects and their states. -->
  <xsl:template name="events">
    <xsl:param name="events"/>
    <p class="count"><xsl:value-of select="count($events)"/> event(s)</p>
    <table class="rows events">
      <thead>
        <tr><th>Situation</th><th>Status</th><th>Origin</th><th>Node</th><th>Item</th>
            <th>Local time</th><th>Global time</th><th>Managed objects</th></tr>
      </thead>
      <tbody>
        <xsl:for-each select="$events">
          <tr>
            <td><xsl:value-of select="@name"/></td>
            <td>
              <xsl:call-template name="value">
                <xsl:with-param name="value" select="string(@deltastat)"/>
                <xsl:with-param name="column" select="'deltastat'"/>
              </xsl:call-template>
            </td>
            <td><xsl:value-of select="@origin"/></td>
            <td><xsl:value-of select="@node"/></td>
            <td><xsl:value-of select="@atom"/></td>
            <td>
              <xsl:call-template name="value">
                <xsl:with-param name="value" select="string(@lcltime)"/>
                <xsl:with-param name="column" select="'lcltime'"/>
              </xsl:call-template>
            </td>
            <td>
              <xsl:call-template name="value">
                <xsl:with-param name="value" select="string(@gbltime)"/>
                <xsl:with-param name="column" select="'gbltime'"/>
                <xsl:with-param name="status" select="string(@deltastat)"/>
              </xsl:call-template>
            </td>
            <td>
              <xsl:for-each select="*[local-name()='MO']">
                <div><xsl:value-of select="@name"/> (<xsl:value-of select="@state"/>)</div>
              </xsl:for-each>
            </td>
          </tr>
        </xsl:for-each>
      </tbody>
    </table>
  </xsl:template>

  <!-- A hub value as a person reads it (the same rules as pages.js): a timestamp (16 digits
       CYYMMDDHHMMSSmmm, C the century, 1 for 2000-2099) as a date and time, a status letter by
       the name the rows view gives it, the expiry an acknowledgement keeps in its global
       timestamp labelled as such; the raw value shows on hover. -->
  <xsl:template name="value">
    <xsl:param name="value"/>
    <xsl:param name="column"/>
    <xsl:param name="status"/>
    <xsl:choose>
      <xsl:when test="string-length($value) = 16 and translate($value, '0123456789', '') = ''
                      and substring($value, 1, 1) &lt;= 1
                      and substring($value, 4, 2) &gt;= 1 and substring($value, 4, 2) &lt;= 12
                      and substring($value, 6, 2) &gt;= 1 and substring($value, 6, 2) &lt;= 31
                      and substring($value, 8, 2) &lt;= 23 and substring($value, 10, 2) &lt;= 59
                      and substring($value, 12, 2) &lt;= 59">
        <span class="time" title="{$value}">
          <xsl:value-of select="1900 + 100 * substring($value, 1, 1) + substring($value, 2, 2)"/>
          <xsl:value-of select="concat('-', substring($value, 4, 2), '-', substring($value, 6, 2),
                                       ' ', substring($value, 8, 2), ':', substring($value, 10, 2),
                                       ':', substring($value, 12, 2))"/>
          <xsl:if test="substring($value, 14, 3) != '000'">
            <xsl:value-of select="concat('.', substring($value, 14, 3))"/>
          </xsl:if>
        </span>
      </xsl:when>
      <xsl:when test="($column = 'Status' or $column = 'DELTASTAT' or $column = 'deltastat')
                      and string-length($value) = 1 and contains('YNAELX', $value)">
        <span class="status" title="status {$value}">
          <xsl:choose>
            <xsl:when test="$value = 'Y'">Open</xsl:when>
            <xsl:when test="$value = 'N'">Closed</xsl:when>
            <xsl:when test="$value = 'A'">Acknowledged</xsl:when>
            <xsl:when test="$value = 'E'">Reopened</xsl:when>
            <xsl:when test="$value = 'L'">Stopped</xsl:when>
            <xsl:otherwise>Problem</xsl:otherwise>
          </xsl:choose>
        </span>
      </xsl:when>
      <xsl:when test="($column = 'Global_Timestamp' or $column = 'GBLTMSTMP' or $column = 'gbltime')
                      and ($status = 'Acknowledged' or $status = 'A') and $value != ''">
        <span class="expiry" title="{$column} = {$value}: an acknowledgement keeps its expiry here">acknowledgement expiry <xsl:value-of select="$value"/></span>
      </xsl:when>
      <xsl:otherwise><xsl:value-of select="$value"/></xsl:otherwise>
    </xsl:choose>
  </xsl:template>
</xsl:stylesheet>
