<?xml version="1.0" encoding="UTF-8"?>
<!-- Style sheet of the two-hub report (report-hubs.xml): one line per processor total, each
     led by the id of the sub-request (the hub) it came from. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:output method="text" encoding="UTF-8"/>
  <xsl:template match="/">
    <xsl:text>Processor totals by hub&#10;</xsl:text>
    <xsl:for-each select="CPUREPORT/XML">
      <xsl:variable name="hub" select="@ID"/>
      <xsl:for-each select=".//ROW">
        <xsl:value-of select="$hub"/>
        <xsl:text> </xsl:text>
        <xsl:value-of select="System_Name"/>
        <xsl:text> </xsl:text>
        <xsl:value-of select="Busy_Percent"/>
        <xsl:text>%&#10;</xsl:text>
      </xsl:for-each>
    </xsl:for-each>
  </xsl:template>
</xsl:stylesheet>
