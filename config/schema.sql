-- The catalogue's two tables. The service never creates or alters them: an
-- operator runs this once against the catalogue database, and scripts/dev-db
-- runs it against its throwaway server. The tables declare no index besides
-- their primary keys; config/indexes.sql adds the two that the import's
-- existence checks need.
--
--   mariadb catalog < config/schema.sql
CREATE TABLE IF NOT EXISTS `product` (
  `id` bigint unsigned NOT NULL AUTO_INCREMENT COMMENT '商品ID',
  `name` varchar(255) NOT NULL COMMENT '商品名',
  `barcode` varchar(64) NOT NULL COMMENT '条形码/Barcode',
  `category` varchar(64) NOT NULL COMMENT '商品分类',
  `price` decimal(18,2) NOT NULL DEFAULT '0.00' COMMENT '商品原价',
  `keywords` varchar(255) NOT NULL COMMENT '商品关键字',
  `thumb` varchar(512) NOT NULL COMMENT '封面图主图',
  `seq` int NOT NULL DEFAULT '100' COMMENT '排序值，越小越前面',
  `source` varchar(45) NOT NULL COMMENT '来源ID',
  `status` int NOT NULL DEFAULT '1' COMMENT '状态 1-有效 2-无效',
  `created_at` datetime DEFAULT CURRENT_TIMESTAMP COMMENT '创建时间',
  `updated_at` datetime DEFAULT CURRENT_TIMESTAMP COMMENT '更新时间',
  PRIMARY KEY (`id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS `product_image` (
  `id` bigint unsigned NOT NULL AUTO_INCREMENT COMMENT '图片ID',
  `product_id` bigint unsigned NOT NULL COMMENT '商品ID',
  `image_url` varchar(512) NOT NULL COMMENT '图片地址',
  `is_main` tinyint(1) NOT NULL COMMENT '是否主图 1-主图 0-副图',
  `seq` int NOT NULL DEFAULT '100' COMMENT '排序值，越小越前面',
  `status` int NOT NULL DEFAULT '1' COMMENT '状态 1-有效 2-无效',
  `created_at` datetime DEFAULT CURRENT_TIMESTAMP COMMENT '创建时间',
  `updated_at` datetime DEFAULT CURRENT_TIMESTAMP COMMENT '更新时间',
  PRIMARY KEY (`id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
