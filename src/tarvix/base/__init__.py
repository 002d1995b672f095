"""Native driver layer: ``Kolbrand`` (utilities) and ``_Zentrope`` (master drivers)."""
