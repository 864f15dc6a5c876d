-- The two indexes that the import's existence checks need. Without them
-- every check reads a whole table: the product check scans `product` once
-- per crawled goods item and the picture check scans `product_image` once
-- per picture, so an import's cost grows with the square of the catalogue.
-- With them both checks are index look-ups.
--
-- Safe to run again (IF NOT EXISTS), and while the service runs: InnoDB
-- builds an index without blocking reads or writes of the table.
--
--   mariadb catalog < config/indexes.sql
CREATE INDEX IF NOT EXISTS `idx_product_source` ON `product` (`source`);
CREATE INDEX IF NOT EXISTS `idx_product_image_product_id`
  ON `product_image` (`product_id`);
